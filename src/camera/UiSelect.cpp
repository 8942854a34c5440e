// UiSelect.cpp - the source dialog of the virtual file camera: PGM/TIFF files or RAW frames, a file or a folder, remembered in the settings
#include "UiSelect.h"

#include "AppSettingsStorage.h"

#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QStackedWidget>
#include <QSysInfo>
#include <QVBoxLayout>

#include <algorithm>

namespace {

const char* const kPatterns[] = {"None", "Bayer RG", "Bayer BG", "Bayer GB", "Bayer GR"};

QComboBox* patternBox(QWidget* parent, int index) {
    auto* box = new QComboBox(parent);
    box->setObjectName("patternBox");
    for (const char* p : kPatterns) box->addItem(p);
    box->setCurrentIndex(std::max(0, std::min(index, box->count() - 1)));
    return box;
}

// The folder the file dialogs start in: that of the stored path.
QString startFolder(const QString& path) {
    if (path.isEmpty()) return QString();
    const QFileInfo info(path);
    return info.isDir() ? info.absoluteFilePath() : info.absolutePath();
}

// The stored path's file, or the files of the folder it names that match the patterns, sorted
// case-sensitively, each as the field's text, "/" and the name.
QStringList findFiles(const QString& text, const QStringList& patterns) {
    if (text.isEmpty()) return {};
    if (QFileInfo(text).isFile()) return {text};
    const QDir dir(text);
    if (!dir.exists() || !dir.isReadable()) return {};
    QStringList names = dir.entryList(patterns, QDir::Files, QDir::NoSort);
    names.removeDuplicates();
    std::sort(names.begin(), names.end());  // code-unit order: "A.tif" before "b.pgm"
    QStringList out;
    for (const QString& n : names) out << text + "/" + n;
    return out;
}

// A row of the path field and its "Open ..." buttons, "Pattern" and the pattern list.
struct PathRow {
    QLineEdit* path;
    QComboBox* pattern;
};

PathRow pathRow(QWidget* page, QHBoxLayout* row, const QString& path, int patternIndex, const QString& fileButton,
                const QString& fileTitle, const QString& filter, const QString& folderTitle) {
    auto* edit = new QLineEdit(path, page);
    edit->setObjectName("pathEdit");
    auto* openFile = new QPushButton(fileButton, page);
    openFile->setObjectName("openFileButton");
    auto* openFolder = new QPushButton("Open Directory...", page);
    openFolder->setObjectName("openDirButton");
    auto* box = patternBox(page, patternIndex);
    row->addWidget(edit);
    row->addWidget(openFile);
    row->addWidget(openFolder);
    row->addWidget(new QLabel("Pattern", page));
    row->addWidget(box);
    const QString start = startFolder(path);
    QObject::connect(openFile, &QPushButton::clicked, edit, [edit, page, start, fileTitle, filter] {
        edit->setText(QFileDialog::getOpenFileName(page, fileTitle, start, filter));
    });
    QObject::connect(openFolder, &QPushButton::clicked, edit, [edit, page, start, folderTitle] {
        edit->setText(QFileDialog::getExistingDirectory(page, folderTitle, start, QFileDialog::ShowDirsOnly));
    });
    return {edit, box};
}

}  // namespace

QWidget* UiSelect::createPgmWidget() {
    AppSettingsStorage settings;
    auto* page = new QWidget;
    page->setObjectName("pgmPage");
    auto* row = new QHBoxLayout(page);
    const PathRow r = pathRow(page, row, settings.value("PGMVirtualCamera/PGM/path", QString()).toString(),
                              settings.value("PGMVirtualCamera/PGM/pattern", 1).toInt(), "Open PGM/TIFF...",
                              "Open PGM/TIFF Bayer file...", "PGM files (*.pgm);;TIFF files (*.tiff *.tif)",
                              "Open directory with PGM/TIFF files...");
    pgmValidator = [this, r] {
        AppSettingsStorage s;
        const QString text = r.path->text();
        files = findFiles(text, {"*.pgm", "*.PGM", "*.tiff", "*.TIFF", "*.tif", "*.TIF"});
        pattern = r.pattern->currentIndex();
        s.setValue("PGMVirtualCamera/PGM/pattern", r.pattern->currentIndex());
        s.setValue("PGMVirtualCamera/PGM/path", text);
        return !files.isEmpty();
    };
    return page;
}

QWidget* UiSelect::createRawWidget() {
    AppSettingsStorage settings;
    width = settings.value("PGMVirtualCamera/RAW/Width", width).toInt();
    height = settings.value("PGMVirtualCamera/RAW/Height", height).toInt();
    auto* page = new QWidget;
    page->setObjectName("rawPage");
    auto* rows = new QVBoxLayout(page);
    auto* first = new QHBoxLayout;
    rows->addLayout(first);
    const PathRow r =
        pathRow(page, first, settings.value("PGMVirtualCamera/RAW/path", QString()).toString(),
                settings.value("PGMVirtualCamera/RAW/pattern", 1).toInt(), "Open RAW...", "Open RAW Bayer file...",
                "RAW files (*.raw);;Binary files (*.bin)", "Open directory with RAW files...");
    auto* second = new QHBoxLayout;
    rows->addLayout(second);
    auto number = [page](const char* name, int value) {
        auto* box = new QSpinBox(page);
        box->setObjectName(name);
        box->setRange(1, 65536);
        box->setValue(value);
        return box;
    };
    QSpinBox* widthBox = number("widthBox", width);
    QSpinBox* heightBox = number("heightBox", height);
    auto* bitsBox = new QComboBox(page);
    bitsBox->setObjectName("bitsBox");
    bitsBox->addItems({"8", "10", "12", "14", "16"});
    bitsBox->setCurrentIndex(std::max(0, std::min(settings.value("PGMVirtualCamera/RAW/Bits", 1).toInt(), 4)));
    auto* orderBox = new QComboBox(page);
    orderBox->setObjectName("byteOrderBox");
    orderBox->addItems({"BigEndian", "LittleEndian"});
    orderBox->setCurrentIndex(std::max(0, std::min(settings.value("PGMVirtualCamera/RAW/ByteOrder", 0).toInt(), 1)));
    second->addWidget(new QLabel("Width", page));
    second->addWidget(widthBox);
    second->addWidget(new QLabel("Height", page));
    second->addWidget(heightBox);
    second->addWidget(new QLabel("Bits", page));
    second->addWidget(bitsBox);
    second->addWidget(new QLabel("Byte Order", page));
    second->addWidget(orderBox);

    rawValidator = [this, r, widthBox, heightBox, bitsBox, orderBox] {
        AppSettingsStorage s;
        const QString text = r.path->text();
        files = findFiles(text, {"*.raw", "*.RAW", "*.bin", "*.BIN"});
        pattern = r.pattern->currentIndex();
        width = widthBox->value();
        height = heightBox->value();
        bits = bitsBox->currentText().toUInt();
        pitch = bits <= 8 ? width : 2 * width;
        // The reader exchanges the bytes of 16-bit samples when the file's order is not this machine's.
        const bool fileBigEndian = orderBox->currentIndex() == 0;
        byteSwap = fileBigEndian != (QSysInfo::ByteOrder == QSysInfo::BigEndian);
        s.setValue("PGMVirtualCamera/RAW/Width", width);
        s.setValue("PGMVirtualCamera/RAW/Height", height);
        s.setValue("PGMVirtualCamera/RAW/Bits", bitsBox->currentIndex());
        s.setValue("PGMVirtualCamera/RAW/pattern", r.pattern->currentIndex());
        s.setValue("PGMVirtualCamera/RAW/path", text);
        s.setValue("PGMVirtualCamera/RAW/ByteOrder", orderBox->currentIndex());
        return !files.isEmpty();
    };
    return page;
}

bool UiSelect::openPgmFile() {
    QDialog dialog;
    dialog.setWindowTitle("Select PGM file...");
    dialog.setModal(true);
    auto* layout = new QVBoxLayout(&dialog);

    auto* buttons = new QHBoxLayout;
    auto* pgmButton = new QPushButton("PGM/TIFF", &dialog);
    pgmButton->setObjectName("pgmButton");
    auto* rawButton = new QPushButton("RAW", &dialog);
    rawButton->setObjectName("rawButton");
    pgmButton->setCheckable(true);
    rawButton->setCheckable(true);
    pgmButton->setChecked(true);
    buttons->addWidget(pgmButton);
    buttons->addWidget(rawButton);
    layout->addLayout(buttons);

    auto* pagesRow = new QHBoxLayout;
    auto* pages = new QStackedWidget(&dialog);
    pages->setObjectName("pages");
    pages->addWidget(createPgmWidget());
    pages->addWidget(createRawWidget());
    pages->setCurrentIndex(0);
    pagesRow->addWidget(pages);
    layout->addLayout(pagesRow);

    // An exclusive pair: the clicked button stays checked, the other is unchecked, and its page shows.
    auto choose = [pgmButton, rawButton, pages](int index) {
        const QSignalBlocker a(pgmButton), b(rawButton);
        pgmButton->setChecked(index == 0);
        rawButton->setChecked(index == 1);
        pages->setCurrentIndex(index);
    };
    QObject::connect(pgmButton, &QPushButton::clicked, pages, [choose] { choose(0); });
    QObject::connect(rawButton, &QPushButton::clicked, pages, [choose] { choose(1); });

    auto* box = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
    QObject::connect(box, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    QObject::connect(box, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    layout->addWidget(box);

    if (dialog.exec() != QDialog::Accepted) return false;
    page = pages->currentIndex();
    const std::function<bool()>& validator = page == 1 ? rawValidator : pgmValidator;
    return validator ? validator() : false;
}
