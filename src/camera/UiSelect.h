// UiSelect.h - the source dialog of the virtual file camera: PGM/TIFF files or RAW frames, a file or a folder, remembered in the settings
#pragma once

#include <QStringList>

#include <cstdint>
#include <functional>

class QWidget;

class UiSelect {
public:
    // Runs the modal dialog "Select PGM file..."; true when the user accepted and the shown
    // page's validator found at least one file. `files`, `page`, `pattern` and for RAW `width`,
    // `height`, `pitch`, `bits` and `byteSwap` then hold the choice.
    bool openPgmFile();
    // The PGM/TIFF page: a path field with its file and folder buttons and the Bayer pattern;
    // installs pgmValidator. The caller (or the dialog it is put in) owns the widget.
    QWidget* createPgmWidget();
    // The RAW page: path, pattern, width, height, bits and byte order; installs rawValidator.
    QWidget* createRawWidget();

    int width = 3840;
    int height = 2160;
    int pitch = 0;
    uint32_t bits = 0;
    QStringList files;
    int pattern = 0;  // lumoBayerPattern_t: 0 none, 1 RGGB, 2 BGGR, 3 GBRG, 4 GRBG
    bool byteSwap = false;  // RAW 16-bit samples are stored in the other byte order than this machine's
    int page = 0;  // 0 PGM/TIFF, 1 RAW
    std::function<bool()> pgmValidator;
    std::function<bool()> rawValidator;
};
