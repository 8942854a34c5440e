// request_mutation_test.cpp - a bounded mutation loop over the request framing and line parser, seeded with the
// requests of the raw-socket table (the libFuzzer target does the same where clang builds it)
#include "request_fuzz_common.h"

#include <QtGlobal>

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

std::vector<std::string> seeds() {
    return {
        "OPTIONS rtsp://127.0.0.1/live RTSP/1.0\r\nCSeq: 2\r\nUser-Agent: Tester/1.0\r\n\r\n",
        "CSeq: 3\r\nDESCRIBE rtsp://127.0.0.1/live RTSP/1.0\r\nAccept: application/sdp\r\n\r\n",
        "SETUP rtsp://127.0.0.1/live RTSP/1.0\r\nCSeq: 6\r\nTransport: RTP/AVP;unicast;client_port=6970-6971\r\n\r\n",
        "SETUP rtsp://127.0.0.1/live RTSP/1.0\r\nCSeq: 6\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n",
        "GET_PARAMETER rtsp://127.0.0.1/live RTSP/1.0\r\nCSeq: 7\r\nSession: 1\r\n\r\n",
        "SET_PARAMETER rtsp://127.0.0.1/live RTSP/1.0\r\nCSeq: 8\r\nContent-Length: 12\r\n\r\nabcdefghijkl",
        std::string("$\x01\x00\x05RTCP!", 9) + "OPTIONS rtsp://127.0.0.1/live RTSP/1.0\r\nCSeq: 10\r\n\r\n",
        "OPTIONS rtsp://127.0.0.1/live RTSP/1.0\r\nCSeq: 1\r\nClientChallenge: 9a8b7c\r\n\r\n"
        "DESCRIBE rtsp://127.0.0.1/live RTSP/1.0\r\nCSeq: 2\r\nRequire: com.real\r\n\r\n",
        "RTSP/1.0 200 OK\r\nCSeq: 3\r\n\r\n",
        "PAUSE rtsp://x RTSP/1.0\r\nCSeq: 11\r\n\r\nTEARDOWN rtsp://x RTSP/1.0\r\nCSeq: 12\r\n\r\n",
        "ANNOUNCE rtsp://x RTSP/1.0\r\nCSeq: 12\r\nContent-Length: abc\r\n\r\n",
    };
}

}  // namespace

TEST(RtspRequestMutations, ParserKeepsItsBoundsOnMutatedRequests) {
    // The session traces every request it parses: twenty thousand inputs are not worth a log.
    struct Quiet {
        QtMessageHandler previous = qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
        ~Quiet() { qInstallMessageHandler(previous); }
    } quiet;
    const std::vector<std::string> base = seeds();
    for (const std::string& s : base)
        ASSERT_TRUE(rtspfuzz::runInput(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
    std::mt19937 gen(20261214);
    const char* tokens[] = {"\r\n",     "\r\n\r\n",    " ",          ":", "$", "Content-Length: ",
                            "CSeq: ",   "Transport: ", "=",          "-", ";", "\0",
                            "OPTIONS ", "PLAY ",       "99999999999"};
    for (int round = 0; round < 20000; ++round) {
        std::string input = base[gen() % base.size()];
        if (gen() % 3 == 0) input += base[gen() % base.size()];
        const int edits = 1 + int(gen() % 8);
        for (int e = 0; e < edits && !input.empty(); ++e) {
            const size_t at = gen() % input.size();
            switch (gen() % 5) {
                case 0:
                    input[at] = static_cast<char>(input[at] ^ (1 << (gen() % 8)));
                    break;
                case 1:
                    input.erase(at, 1 + gen() % 8);
                    break;
                case 2:
                    input.insert(at, tokens[gen() % (sizeof tokens / sizeof *tokens)]);
                    break;
                case 3:
                    input.insert(at, std::string(1 + gen() % 64, static_cast<char>(gen())));
                    break;
                default:
                    input.resize(at);
                    break;
            }
        }
        ASSERT_TRUE(rtspfuzz::runInput(reinterpret_cast<const uint8_t*>(input.data()), input.size())) << round;
    }
    // A header block that never ends is cut off at its limit.
    const std::string endless(200000, 'a');
    EXPECT_TRUE(rtspfuzz::runInput(reinterpret_cast<const uint8_t*>(endless.data()), endless.size()));
}
