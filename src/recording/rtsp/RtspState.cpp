// RtspState.cpp - the moves of an RTSP session's state by the lines of a request
#include "RtspState.h"

void RtspStateMachine::advance(const QString& key, const QString& value, bool& repeatedOptions) {
    if (key == QLatin1String("RTSP/1.0")) {
        const int status = value.section(QLatin1Char(' '), 0, 0).toInt();
        if (status == 200 && mState == RtspState::Described) mState = RtspState::ClientAccepted;
    } else if (key == QLatin1String("SETUP")) {
        mState = RtspState::SetupReceived;
    } else if (key == QLatin1String("PLAY")) {
        mState = RtspState::ReadyToPlay;
    } else if (key == QLatin1String("OPTIONS")) {
        if (mState == RtspState::Initial)
            mState = RtspState::OptionsReceived;
        else
            repeatedOptions = true;
    } else if (key == QLatin1String("ClientChallenge:")) {
        mState = RtspState::ChallengeReceived;
    } else if (key == QLatin1String("Require:")) {
        mState = RtspState::RequireReceived;
    } else if (key == QLatin1String("SET_PARAMETER")) {
        mState = RtspState::SetParameterReceived;
    } else if (key == QLatin1String("GET_PARAMETER")) {
        mState = RtspState::GetParameterReceived;
    } else if (key == QLatin1String("DESCRIBE")) {
        if (mState == RtspState::OptionsAnswered) mState = RtspState::DescribeReceived;
    }
}
