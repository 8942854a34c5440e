// FrameProcessor.h - what a camera needs of the processing-thread driver that takes its frames
#pragma once

// The camera's acquisition thread calls wake() after every frame it has published in its ring;
// the driver then takes the newest frame with CircularBuffer::getLastImage on its own thread and
// gives it back with CircularBuffer::releaseLastImage once it has read it (a format change waits
// for that before it reallocates the ring).
class FrameProcessor {
public:
    // The processing settings a camera reports with its own stored parameters.
    struct CalibrationState {
        float r = 1.0f, g = 1.0f, b = 1.0f;  // white-balance gains
        float temp = -1.0f, tint = -1.0f;
        bool enableBPC = false;  // bad-pixel correction
        bool enableSAM = false;  // dark-frame and flat-field correction
    };

    virtual ~FrameProcessor() = default;

    // Marks a frame as pending and wakes the processing thread; returns at once, takes no lock
    // the camera holds, never fails.
    virtual void wake() = 0;

    // A copy of the current settings above.
    virtual CalibrationState calibrationState() const = 0;
};
