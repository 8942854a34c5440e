// qt_log_capture.h - the Qt log of every thread, gathered while a test looks at it
#pragma once

#include <QString>
#include <QtGlobal>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

// Gathers every Qt log line (any thread) while it lives, and keeps them out of the test output;
// the handler installed before comes back when it goes. One at a time.
class QtLogCapture {
public:
    QtLogCapture() {
        clear();
        previous_ = qInstallMessageHandler(&QtLogCapture::handler);
    }
    ~QtLogCapture() { qInstallMessageHandler(previous_); }
    QtLogCapture(const QtLogCapture&) = delete;
    QtLogCapture& operator=(const QtLogCapture&) = delete;

    // Every line so far.
    std::vector<std::string> lines() const { return select(false); }
    // The warnings so far (qWarning).
    std::vector<std::string> warnings() const { return select(true); }
    // Every line so far, one per line of the text.
    std::string text() const {
        std::string out;
        for (const std::string& line : lines()) out += line + '\n';
        return out;
    }
    bool contains(const std::string& part) const { return text().find(part) != std::string::npos; }
    // Whether a warning so far holds `part`.
    bool warned(const std::string& part) const {
        for (const std::string& line : warnings())
            if (line.find(part) != std::string::npos) return true;
        return false;
    }
    bool warned(const char* part) const { return warned(std::string(part)); }
    bool warned(const QString& part) const { return warned(part.toStdString()); }
    // Every line so far; the capture starts afresh.
    std::vector<std::string> take() {
        std::vector<std::string> out = lines();
        clear();
        return out;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex());
        store().clear();
    }

private:
    using Line = std::pair<QtMsgType, std::string>;

    std::vector<std::string> select(bool warningsOnly) const {
        std::lock_guard<std::mutex> lock(mutex());
        std::vector<std::string> out;
        for (const Line& line : store())
            if (!warningsOnly || line.first == QtWarningMsg) out.push_back(line.second);
        return out;
    }
    static void handler(QtMsgType type, const QMessageLogContext&, const QString& text) {
        std::lock_guard<std::mutex> lock(mutex());
        store().emplace_back(type, text.toStdString());
    }
    static std::vector<Line>& store() {
        static std::vector<Line> lines;
        return lines;
    }
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }

    QtMessageHandler previous_ = nullptr;
};

}  // namespace testsupport
