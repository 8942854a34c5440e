// RtspState.h - where an RTSP session stands in its exchange with the player, and how the header lines of a
// request move it
#pragma once

#include <QString>

// The numbers are the ones the session's log lines show.
enum class RtspState : int {
    Initial = 0,  // nothing asked yet
    OptionsReceived = 1,  // the first OPTIONS: answered with the method list
    OptionsAnswered = 2,  // a DESCRIBE may follow
    DescribeReceived = 4,  // answered with the SDP
    Described = 5,  // the SDP went out (also after a TEARDOWN)
    ClientAccepted = 7,  // the player answered 200 to the session
    SetupReceived = 8,  // answered with the transport and the session id
    SetParameterReceived = 9,
    GetParameterReceived = 10,
    ReadyToPlay = 11,  // set up; a PLAY starts the media
    Playing = 12,
    ChallengeReceived = 13,  // a RealMedia client challenge
    RequireReceived = 14,  // a RealMedia Require header
    Negotiated = 15  // a SET_PARAMETER or the Require reply answered
};

class RtspStateMachine {
public:
    RtspState state() const { return mState; }
    void set(RtspState state) { mState = state; }
    // One "key value" line of a request (or of a response of the player). `repeatedOptions` is set for an OPTIONS
    // after the first one, which is answered with a plain OK.
    void advance(const QString& key, const QString& value, bool& repeatedOptions);

private:
    RtspState mState = RtspState::Initial;
};
