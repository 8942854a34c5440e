// TraceTest.cpp - the trace file (single, numbered and cyclic files, names, clamps, users)
// and the trace writer (line forms, blocks, flush mode, thread slots, sibling binding)
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include <cuda_cpu.h>

#include "TraceReader.h"
#include "core/NppBaseTrace.h"
#include "core/SdkTrace.h"
#include "core/TraceFile.h"
#include "core/lumoDeviceSurfaceBuffer.h"

namespace {

using coretest::CountBlocks;
using coretest::FileExists;
using coretest::Mask;
using coretest::ReadFile;
using coretest::TempDir;

// Runs `fn` and turns a thrown lumoException into its status, so a refused Open or write can be
// compared like a return code. A normal return gives LUMO_OK; an exception of another type passes
// through and fails the test.
lumoStatus_t StatusOf(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const lumoException& e) {
        return e.GetStatus();
    }
    return LUMO_OK;
}

std::string Block(int n) { return "block " + std::to_string(n) + "\n"; }

// Writes blocks first..last through the file directly.
void WriteBlocks(TraceFile& file, int first, int last) {
    for (int n = first; n <= last; ++n) file.ThreadSafetyWrite(Block(n));
}

// The text that WriteBlocks leaves for the same range. Both go through Block(), so a file's
// content can be compared with a range of block numbers: Blocks(11, 12) is "block 11\nblock 12\n".
std::string Blocks(int first, int last) {
    std::string text;
    for (int n = first; n <= last; ++n) text += Block(n);
    return text;
}

TEST(TraceFileTest, Clamps) {
    struct Case {
        int in, messages, files;
    };
    const Case cases[] = {{5, 10, 5},           {-7, 10, 2},     {1, 10, 2},
                          {10, 10, 10},         {50, 50, 50},    {100, 100, 100},
                          {101, 101, 100},      {500, 500, 100}, {100000, 100000, 100},
                          {100001, 100000, 100}};
    for (const Case& c : cases) {
        TraceFile file;
        file.SetMessagePerFile(c.in);
        file.SetMaxFile(c.in);
        EXPECT_EQ(file.GetMessagesPerFile(), c.messages) << c.in;
        EXPECT_EQ(file.GetMaxFiles(), c.files) << c.in;
    }
}

TEST(TraceFileTest, NumberedNamesGoBeforeTheLastDotOfTheFileName) {
    TempDir dir;
    // A folder with a dot in its name: the dot of "run.d" must not be taken for the start of an
    // extension, so "run.d/trace" becomes "run.d/trace1" and not "run1.d/trace".
    ASSERT_EQ(mkdir(dir.File("run.d").c_str(), 0700), 0);
    struct Case {
        const char* path;
        const char* first;
    };
    // With several dots the last one counts ("a.b.c" gives "a.b1.c"), without a dot the number
    // goes at the end, and a leading dot counts as well, so ".hidden" gets the number in front.
    // The percent signs check that the path is taken as plain text and not as a format string.
    const Case cases[] = {{"trace.log", "trace1.log"},
                          {"trace", "trace1"},
                          {"run.d/trace", "run.d/trace1"},
                          {"run.d/trace.txt", "run.d/trace1.txt"},
                          {"a.b.c", "a.b1.c"},
                          {"100%s%d.txt", "100%s%d1.txt"},
                          {".hidden", "1.hidden"}};
    for (const Case& c : cases) {
        TraceFile file;
        file.EnableMultipleFiles(10);
        file.Open(dir.File(c.path).c_str());
        EXPECT_EQ(std::string(file.GetCurrentName()), dir.File(c.first)) << c.path;
        EXPECT_TRUE(FileExists(dir.File(c.first))) << c.path;
        file.Close();
    }
}

TEST(TraceFileTest, NumberedFilesNeverReturnToTheFirst) {
    TempDir dir;
    TraceFile file;
    file.EnableMultipleFiles(10);
    file.Open(dir.File("t.txt").c_str());
    // With 10 messages per file, 25 blocks fill t1 and t2 and leave five for t3. No file limit is
    // given here, so nothing wraps round.
    WriteBlocks(file, 1, 25);
    file.Close();
    EXPECT_EQ(ReadFile(dir.File("t1.txt")), Blocks(1, 10));
    EXPECT_EQ(ReadFile(dir.File("t2.txt")), Blocks(11, 20));
    EXPECT_EQ(ReadFile(dir.File("t3.txt")), Blocks(21, 25));
    EXPECT_EQ(dir.Files().size(), 3u);
}

TEST(TraceFileTest, CyclicFilesReuseTheFirstFile) {
    TempDir dir;
    TraceFile file;
    file.EnableCyclicFiles(5, 1);  // clamped to 10 per file and 2 files
    // The later call replaces the clamped settings of the one before: the results below need 10
    // blocks per file and three files.
    file.EnableCyclicFiles(10, 3);
    file.Open(dir.File("c.txt").c_str());
    // Blocks 1-10, 11-20 and 21-30 fill the three files; block 31 is the first to go round to c1,
    // which loses blocks 1-10.
    WriteBlocks(file, 1, 31);
    file.Close();
    EXPECT_EQ(ReadFile(dir.File("c1.txt")), Blocks(31, 31));  // truncated and rewritten
    EXPECT_EQ(ReadFile(dir.File("c2.txt")), Blocks(11, 20));
    EXPECT_EQ(ReadFile(dir.File("c3.txt")), Blocks(21, 30));
    EXPECT_EQ(dir.Files().size(), 3u);
}

TEST(TraceFileTest, OverlongNumberedNamesAreRefused) {
    TempDir dir;
    TraceFile file;
    file.EnableMultipleFiles(10);
    // The folder path, 511 characters and the file number together exceed the 511 characters
    // allowed for a full name, so Open must throw and leave no file open.
    const std::string longName = dir.File(std::string(511, 'x'));
    EXPECT_EQ(StatusOf([&] { file.Open(longName.c_str()); }), LUMO_IO_ERROR);
    EXPECT_EQ(file.GetFile(), nullptr);

    // A name of exactly 511 characters is fine, its successor file number is refused when
    // the name grows past the limit: the trace closes at that switch.
    std::vector<std::string> folders;
    std::string folder = dir.Path() + "/";
    // The long path is built from nested folders because file systems commonly limit a single name
    // to 255 characters. The loop stops once the folder path has at least 301 characters, which
    // leaves at most 209 for the file name before its number.
    while (folder.size() + 200 < 511 - 10) {
        folder += std::string(100, 'd') + "/";
        ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
        folders.push_back(folder);
    }
    const std::string exact = folder + std::string(511 - folder.size() - 1, 'n');  // + "1" = 511
    TraceFile edge;
    // Ten files are allowed so that the tenth, the first with a two-digit number, is really
    // reached. With a limit of nine, block 91 would go back to file 1 and the name would not grow.
    edge.EnableCyclicFiles(10, 10);
    edge.Open(exact.c_str());
    ASSERT_NE(edge.GetFile(), nullptr);
    EXPECT_EQ(std::string(edge.GetCurrentName()).size(), 511u);
    WriteBlocks(edge, 1, 90);  // files 1..9
    EXPECT_EQ(StatusOf([&] { WriteBlocks(edge, 91, 91); }), LUMO_IO_ERROR);  // file 10: 512 characters
    EXPECT_EQ(edge.GetFile(), nullptr);
    // This call stands outside StatusOf, so it also checks that a write to the closed trace is
    // dropped without an exception.
    WriteBlocks(edge, 92, 92);  // skipped
    EXPECT_EQ(ReadFile(exact + "9"), Blocks(81, 90));
    for (int i = 1; i <= 9; ++i) unlink((exact + std::to_string(i)).c_str());
    // rmdir removes only empty folders, so the files go first and then the folders from the
    // deepest outwards.
    for (auto f = folders.rbegin(); f != folders.rend(); ++f) rmdir(f->c_str());
}

// The file was opened under its plain name, so there is no numbered name to move on from. The
// first ten blocks still fit; the eleventh asks for the next file, which throws and closes the
// trace but keeps what was written.
TEST(TraceFileTest, NumberedModeEnabledAfterASingleOpenClosesAtTheSwitch) {
    TempDir dir;
    TraceFile file;
    file.Open(dir.File("single.txt").c_str());
    file.EnableMultipleFiles(10);
    WriteBlocks(file, 1, 10);
    EXPECT_EQ(StatusOf([&] { WriteBlocks(file, 11, 11); }), LUMO_IO_ERROR);
    EXPECT_EQ(file.GetFile(), nullptr);
    EXPECT_EQ(ReadFile(dir.File("single.txt")), Blocks(1, 10));
}

TEST(TraceFileTest, FlushCloseUsersAndReopen) {
    TempDir dir;
    TraceFile file;
    file.SetFlush(true);  // no file open: no effect
    EXPECT_FALSE(file.GetFlush());
    file.Close();  // nothing to close
    // Open does not create missing folders; it reports the failure as LUMO_IO_ERROR.
    EXPECT_EQ(StatusOf([&] { file.Open(dir.File("missing/x.txt").c_str()); }), LUMO_IO_ERROR);

    file.Open(dir.File("a.txt").c_str());
    file.SetFlush(true);
    EXPECT_TRUE(file.GetFlush());
    file.ThreadSafetyWrite("first\n");
    file.Open(dir.File("b.txt").c_str());  // a second Open closes the first file
    file.ThreadSafetyWrite("second\n");
    // Users are counted by Bind and Unbind, and Open itself adds none: two Binds need exactly two
    // Unbinds before the file closes.
    file.Bind();
    file.Bind();
    file.Unbind();
    EXPECT_NE(file.GetFile(), nullptr);  // one user left
    file.Unbind();
    EXPECT_EQ(file.GetFile(), nullptr);  // the last user closed it
    EXPECT_TRUE(file.GetFlush());  // keeps its value after the close
    file.ThreadSafetyWrite("lost\n");
    EXPECT_EQ(ReadFile(dir.File("a.txt")), "first\n");
    EXPECT_EQ(ReadFile(dir.File("b.txt")), "second\n");
}

// A trace of its own file and thread table.
class LocalTrace : public ::testing::Test {
protected:
    void SetUp() override {
        path = dir.File("local.txt");
        file.Open(path.c_str());
    }
    // Reads from disk, often while the file is still open, so a test must hand over its lines
    // first, by FlushStream or by flush mode.
    std::string Text() { return Mask(ReadFile(path)); }
    TempDir dir;
    std::string path;
    TraceFile file;
    // Declared after `file`, so it is destroyed before it: the trace still holds the file as a
    // user when it goes. It is also built before SetUp opens the file, so it starts inactive and
    // becomes active with that Open.
    SdkTrace t{&file};
};

TEST_F(LocalTrace, LineForms) {
    int object = 0;
    t.WriteMessage("Header. Create");
    t.WriteMessage("Product Name", "x");
    // The casts here and on the null buffer below choose the overload. A null plain pointer prints
    // as 0x0, a null surface buffer as NULL.
    t.Write("null", static_cast<const void*>(nullptr));
    t.Write("pointer", static_cast<const void*>(&object));
    // Floating-point values keep three significant digits, so 0.1234 gives 0.123 and 1234.5 gives
    // 1.23e+03, with no zeros added to 0.5. The integer literals are chosen by type: 4000000000
    // does not fit an int, and 18000000000000000000 does not fit a signed 64-bit value.
    t.Write("float", 0.1234f);
    t.Write("big float", 1234.5f);
    t.Write("double", 0.1234);
    t.Write("big double", 1234.5);
    t.Write("half", 0.5f);
    t.Write("unsigned", 4000000000u);
    t.Write("int", -5);
    t.Write("unsigned long", 18000000000000000000ul);
    t.Write("long long", -9000000000ll);
    t.Write("long", -7l);
    t.Write("yes", true);
    t.Write("no", false);
    t.WriteWithIndex("table", 3);
    // A CUDA result is followed by an empty line, and a failure adds the word "failure" and CUDA's
    // own error text to the label.
    t.Write("kernel", cudaErrorInvalidValue);
    t.Write("call", cudaSuccess);
    t.Write("status", LUMO_IO_ERROR);
    t.Write("status", LUMO_UNKNOWN_ERROR);
    t.Write("format", LUMO_RGB12);
    t.Write("pattern", LUMO_BAYER_GBRG);
    t.Write("binning", LUMO_BINNING_AVERAGE);
    t.Write("component", LUMO_SURFACE_CONVERTER);
    t.Write("convert", LUMO_CONVERT_BGR);
    // A value without a name in its list falls back to a general word: "Other" for this one,
    // "other" for LUMO_UNKNOWN_ERROR above.
    t.Write("debayer", LUMO_BINNING_4X4);
    t.Write("filter", LUMO_WHITE_BALANCE);
    t.Write("sdi", LUMO_NV12_BT_709);
    t.Write("jpeg", LUMO_420);
    t.Write("buffer", static_cast<const lumoDeviceSurfaceBuffer_t*>(nullptr));
    // Outside flush mode the lines wait in the thread's buffer until this call, so all of them
    // form one block with a single thread id line.
    t.FlushStream();
    const std::string expected =
        std::string("Header. Create\nProduct Name: x\n\tnull: 0x0\n\tpointer: 0x<ptr>\n") +
        "\tfloat: 0.123\n\tbig float: 1.23e+03\n\tdouble: 0.123\n\tbig double: 1.23e+03\n"
        "\thalf: 0.5\n\tunsigned: 4000000000\n\tint: -5\n"
        "\tunsigned long: 18000000000000000000\n\tlong long: -9000000000\n\tlong: -7\n"
        "\tyes: true\n\tno: false\n\ttable [3]\n\tkernel failure: " +
        cudaGetErrorString(cudaErrorInvalidValue) +
        "\n\n\tcall: cudaSuccess\n\n\tstatus: LUMO_IO_ERROR\n\tstatus: other\n"
        "\tformat: RGB12\n\tpattern: GBRG\n\tbinning: average\n\tcomponent: surface converter\n"
        "\tconvert: BGR\n\tdebayer: Other\n\tfilter: white balance\n\tsdi: NV12 BT.709\n"
        "\tjpeg: 420\n\tbuffer: NULL\nthread id: <tid>\n\n";
    EXPECT_EQ(Text(), expected);
    // The pointer form: the literal "0x", then the stream's own "0x" and lower-case digits.
    const std::string raw = ReadFile(path);
    // Checked on the raw text, since Mask has already replaced the pointer in Text().
    EXPECT_NE(raw.find("\tpointer: 0x0x"), std::string::npos);
}

TEST_F(LocalTrace, MemoryLinesAndThreadId) {
    // The argument is in bytes and is printed in whole KB, rounded down: 1000 gives 0, and 5u <<
    // 20 gives 5120. Zero leaves out the allocated line and prints only the available memory.
    t.WriteMemInfo(0);
    t.WriteMemInfo(1000);
    t.WriteMemInfo(5u << 20);
    t.FlushStream();
    std::ostringstream id;
    id << std::this_thread::get_id();
    const std::string raw = ReadFile(path);
    EXPECT_NE(raw.find("thread id: " + id.str() + "\n\n"), std::string::npos);
    EXPECT_EQ(Text(),
              "\tavailable memory (CUDA), KB: <n>\n"
              "\tallocated component memory, KB: 0\n\tavailable memory (CUDA), KB: <n>\n"
              "\tallocated component memory, KB: 5120\n\tavailable memory (CUDA), KB: <n>\n"
              "thread id: <tid>\n\n");
}

TEST_F(LocalTrace, MemoryLineWithoutADevice) {
    cudaCpuSetDeviceCount(0);
    t.WriteMemInfo(2048);
    // The device count is a global setting, so it is reset for the tests that follow. The failure
    // line is already in the buffer by then, because it is composed during WriteMemInfo and not at
    // the flush.
    cudaCpuResetSettings();
    t.FlushStream();
    EXPECT_EQ(Text(),
              "\tallocated component memory, KB: 2\nCannot get available memory (CUDA), KB\nthread id: <tid>\n\n");
}

TEST_F(LocalTrace, NppInterpolationLine) {
    NppBaseTrace npp;
    // After Init, `npp` writes into the same thread buffers as `t`, which is why flushing `t`
    // hands over its lines too.
    npp.Init(&t);
    npp.Write("interpolation", NPP_INTER_CUBIC2P_CATMULLROM);
    npp.Write("interpolation", static_cast<lumoNPPImageInterpolation_t>(9));
    npp.Write("width", 5u);
    t.FlushStream();
    EXPECT_EQ(
        Text(),
        "\tinterpolation: NPP_INTER_CUBIC2P_CATMULLROM\n\tinterpolation: Other\n\twidth: 5\nthread id: <tid>\n\n");
}

TEST_F(LocalTrace, InactiveTraceKeepsNothing) {
    TraceFile closed;
    SdkTrace idle(&closed);
    EXPECT_FALSE(idle.IsActive());
    // Lines written while the file is closed are dropped at once and not saved for later: only
    // "now" appears once the file has been opened.
    idle.WriteMessage("never");
    idle.Write("never", 1);
    closed.Open(dir.File("late.txt").c_str());
    EXPECT_TRUE(idle.IsActive());
    idle.WriteMessage("now");
    idle.FlushStream();
    EXPECT_EQ(Mask(ReadFile(dir.File("late.txt"))), "now\nthread id: <tid>\n\n");

    file.Close();
    t.WriteMessage("after close");
    // Flushing with no file open is not an error. The file stays empty, as SetUp opened it and
    // nothing was handed over before the close.
    EXPECT_EQ(t.FlushStream(), LUMO_OK);
    EXPECT_EQ(Text(), "");
}

// Lines gathered for a file that was then closed never reach the file opened after it,
// whether the thread hands its text over at once or writes more first.
TEST_F(LocalTrace, LinesOfAClosedFileNeverReachTheNextOne) {
    t.WriteMessage("for the first file");
    file.Close();
    const std::string second = dir.File("second.txt");
    file.Open(second.c_str());
    EXPECT_EQ(t.FlushStream(), LUMO_OK);
    t.WriteMessage("pending");
    const std::string third = dir.File("third.txt");
    file.Open(third.c_str());  // a second Open closes the open file first
    // Here the thread writes again without a flush in between, so this write itself has to discard
    // "pending", which was gathered for the second file.
    t.WriteMessage("for the third file");
    EXPECT_EQ(t.FlushStream(), LUMO_OK);
    file.Close();
    EXPECT_EQ(Text(), "");
    EXPECT_EQ(Mask(ReadFile(second)), "");
    EXPECT_EQ(Mask(ReadFile(third)), "for the third file\nthread id: <tid>\n\n");

    // Another thread's lines, left behind when the trace was closed and opened again.
    const std::string fourth = dir.File("fourth.txt");
    std::mutex mutex;
    std::condition_variable cv;
    // Handshake between the threads: 1 means the other thread has a line in its buffer, 2 means
    // the files have been switched under it.
    int step = 0;
    std::thread other([&] {
        t.WriteMessage("left behind");
        std::unique_lock<std::mutex> lock(mutex);
        step = 1;
        cv.notify_all();
        // The predicate covers spurious wake-ups and a notification sent before the wait began.
        cv.wait(lock, [&] { return step == 2; });
        lock.unlock();
        t.FlushStream();
        t.WriteMessage("after the new open");
        t.FlushStream();
    });
    {
        std::unique_lock<std::mutex> lock(mutex);
        cv.wait(lock, [&] { return step == 1; });
    }
    // Opening the third file again truncates it, so its earlier line had to be checked above and
    // it is expected to be empty below.
    file.Open(third.c_str());
    file.Close();
    file.Open(fourth.c_str());
    {
        std::lock_guard<std::mutex> lock(mutex);
        step = 2;
    }
    cv.notify_all();
    other.join();
    file.Close();
    EXPECT_EQ(Mask(ReadFile(third)), "");
    EXPECT_EQ(Mask(ReadFile(fourth)), "after the new open\nthread id: <tid>\n\n");
}

TEST_F(LocalTrace, FlushModeNestedWritesAreOneBlock) {
    t.WriteMessage("buffered");  // waits for the first hand-over
    file.SetFlush(true);
    {
        // While `record` lives, writes of the same thread join its block instead of ending their
        // own. The block is handed over when it goes out of scope, and the line buffered earlier
        // goes out at its head.
        TraceStream record = t.GetCurrentStream();
        ASSERT_TRUE(static_cast<bool>(record));
        *record << "record:\n";
        t.Write("a", 1);
        t.Write("b", 2);
    }
    t.Write("single", 3);
    // Each write has already gone out as its own block, so this must succeed without adding an
    // empty block to the text.
    EXPECT_EQ(t.FlushStream(), LUMO_OK);  // nothing in flush mode
    t.WriteMessage("last");
    EXPECT_EQ(Text(),
              "buffered\nrecord:\n\ta: 1\n\tb: 2\nthread id: <tid>\n\n\tsingle: 3\nthread id: <tid>\n\n"
              "last\nthread id: <tid>\n\n");
}

// Runs `count` threads that each write one line, all alive at once, then `last` on one more
// thread while they wait; then the waiting threads flush.
TEST_F(LocalTrace, ThreadSlotsAreNeverSharedAndTheTableIsBounded) {
    // As many threads as the table has slots: the count must reach 256, and one more thread is
    // turned away. They all stay alive because the system may give the id of a finished thread to
    // a new one.
    constexpr int kThreads = 256;
    std::mutex mutex;
    std::condition_variable cv;
    int written = 0;
    bool release = false;
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        // `i` is captured by value because the loop changes it while the threads run; everything
        // else is shared by reference.
        threads.emplace_back([&, i] {
            t.WriteMessage(("line " + std::to_string(i)).c_str());
            std::unique_lock<std::mutex> lock(mutex);
            ++written;
            cv.notify_all();
            cv.wait(lock, [&] { return release; });
            lock.unlock();
            t.FlushStream();
        });
    }
    {
        std::unique_lock<std::mutex> lock(mutex);
        cv.wait(lock, [&] { return written == kThreads; });
    }
    EXPECT_EQ(t.GetThreadTable()->Count(), kThreads);
    std::thread extra([&] {
        t.WriteMessage("dropped");
        t.FlushStream();
        // -1 means that the thread got no slot. Its line is dropped rather than put into another
        // thread's buffer.
        EXPECT_EQ(t.GetThreadTable()->GetId(GetCurrentThreadId()), -1);
    });
    extra.join();
    {
        std::lock_guard<std::mutex> lock(mutex);
        release = true;
    }
    cv.notify_all();
    for (std::thread& th : threads) th.join();

    const std::string text = Text();
    EXPECT_EQ(CountBlocks(text), kThreads);
    EXPECT_EQ(text.find("dropped"), std::string::npos);
    for (int i = 0; i < kThreads; ++i)
        EXPECT_NE(text.find("line " + std::to_string(i) + "\nthread id: <tid>\n\n"), std::string::npos) << i;
}

TEST_F(LocalTrace, SiblingTraceSharesFileAndThreadBuffers) {
    {
        NppBaseTrace sibling;  // built when its library loads: no file, its own table
        EXPECT_FALSE(sibling.IsActive());
        sibling.WriteMessage("before init");
        // Set before Init, so that the sibling must pick up the setting from the trace it is bound
        // to.
        t.SetLUTDump(true);
        sibling.Init(&t);
        sibling.Init(&t);  // binds nothing again
        EXPECT_TRUE(sibling.IsActive());
        EXPECT_TRUE(sibling.GetLUTDump());
        EXPECT_EQ(sibling.GetThreadTable(), t.GetThreadTable());
        t.WriteMessage("sdk line");
        sibling.WriteMessage("sibling line");
        {
            BaseTrace perCall(sibling);  // a short-lived copy for one call
            perCall.WriteMessage("copy line");
        }
        // One flush through the sibling hands over what all three objects wrote on this thread, in
        // the order written and as one block.
        sibling.FlushStream();
    }
    EXPECT_NE(file.GetFile(), nullptr);  // still bound by `t`
    EXPECT_EQ(Text(), "sdk line\nsibling line\ncopy line\nthread id: <tid>\n\n");
}

TEST(TraceBinding, LastUserClosesTheFile) {
    TempDir dir;
    TraceFile file;
    file.Open(dir.File("users.txt").c_str());
    // Created on the heap so that the test decides which user goes first.
    auto* sdk = new SdkTrace(&file);
    auto* sibling = new BaseTrace();
    sibling->Init(sdk);
    // A repeated Init must not add a user: otherwise deleting the sibling would leave one user
    // behind and the file would stay open.
    sibling->Init(sdk);
    delete sdk;
    EXPECT_NE(file.GetFile(), nullptr);  // the sibling still holds it
    // The sibling must still be able to write after the trace it was bound to is gone, so the
    // shared thread buffers have to outlive `sdk`.
    sibling->WriteMessage("late");
    sibling->FlushStream();
    delete sibling;
    EXPECT_EQ(file.GetFile(), nullptr);
    EXPECT_EQ(Mask(ReadFile(dir.File("users.txt"))), "late\nthread id: <tid>\n\n");
}

}  // namespace
