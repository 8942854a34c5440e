// fuzz_support.h - what the fuzz targets share: a scratch folder of the process for inputs that the code under test
// reads from a file, and Qt's log silenced (a fuzzer runs millions of inputs; their log lines are no use to it)
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#ifdef QT_CORE_LIB
#include <QString>
#include <QtGlobal>
#endif

namespace fuzz {

// The CPU device runs its kernels on two workers: the work is still split among workers as on any machine, and no
// crowd of idle workers spins beside the fuzzer. Called before the first device call; QUORVEX_WORKERS set outside
// wins.
inline void twoDeviceWorkers() { setenv("QUORVEX_WORKERS", "2", 0); }

// A folder of this process under $TMPDIR (or /tmp), made on first use and removed at exit.
inline const std::string& scratchDir() {
    // Never destroyed: the removal at exit runs after the destructors of statics made before it.
    static const std::string* dir = [] {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/quorvex-fuzz-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) {
            std::perror("mkdtemp");
            std::abort();
        }
        return new std::string(pattern);
    }();
    static const bool removedAtExit = std::atexit([] {
                                          std::error_code ignored;
                                          std::filesystem::remove_all(*dir, ignored);
                                      }) == 0;
    (void)removedAtExit;
    return *dir;
}

// The bytes as the file `name` of the scratch folder (replaced each time); its path.
inline std::string writeInput(const char* name, const uint8_t* data, size_t size) {
    const std::string path = scratchDir() + "/" + name;
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr || (size > 0 && std::fwrite(data, 1, size, f) != size) || std::fclose(f) != 0) {
        std::perror(path.c_str());
        std::abort();
    }
    return path;
}

#ifdef QT_CORE_LIB
// Drops every Qt log message but the fatal ones, which still end the process.
inline void quietQtLog() {
    qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& text) {
        if (type == QtFatalMsg) {
            std::fprintf(stderr, "%s\n", qPrintable(text));
            std::abort();
        }
    });
}
#endif

}  // namespace fuzz
