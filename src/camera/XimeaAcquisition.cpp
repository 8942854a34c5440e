// XimeaAcquisition.cpp - the XIMEA camera thread: frames from xiAPI into the frame ring, grouped-data unpacking, statistics
#include "XimeaCamera.h"

#include "BandPool.h"
#include "RawFrameLayout.h"

#include <QDebug>
#include <QMutexLocker>

#include <cuda_runtime.h>
#include <lumoSDK.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>

namespace {

// A failing xiGetImage that returns sooner than this is followed by a pause of that length.
constexpr auto kRetryPause = std::chrono::milliseconds(10);

uint16_t load16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// Unpacks groups [first, last) of 16 pixels. The fixed-size inner loops are written so the
// compiler turns them into vector code; the bit reader below is the plain form.
void unpackGroups(const unsigned char* in, int bits, unsigned short* out, size_t first, size_t last) {
    if (bits == 10) {
        for (size_t g = first; g < last; ++g) {
            const unsigned char* p = in + g * 20;
            unsigned char low[16];
            for (int k = 0; k < 4; ++k)
                for (int j = 0; j < 4; ++j) low[4 * k + j] = static_cast<unsigned char>((p[16 + k] >> (2 * j)) & 3u);
            unsigned short* o = out + g * 16;
            for (int i = 0; i < 16; ++i) o[i] = static_cast<unsigned short>((p[i] << 2) | low[i]);
        }
    } else if (bits == 12) {
        for (size_t g = first; g < last; ++g) {
            const unsigned char* p = in + g * 24;
            unsigned char low[16];
            for (int k = 0; k < 8; ++k) {
                low[2 * k] = static_cast<unsigned char>(p[16 + k] & 15u);
                low[2 * k + 1] = static_cast<unsigned char>(p[16 + k] >> 4);
            }
            unsigned short* o = out + g * 16;
            for (int i = 0; i < 16; ++i) o[i] = static_cast<unsigned short>((p[i] << 4) | low[i]);
        }
    } else {
        // Any other width through the bit reader.
        for (size_t g = first; g < last; ++g) {
            int position = static_cast<int>(g * bits * 16);
            unsigned short* o = out + g * 16;
            for (int i = 0; i < 16; ++i, position += 8)
                o[i] = static_cast<unsigned short>(XimeaCamera::getdata(reinterpret_cast<const char*>(in), position, 8)
                                                   << (bits - 8));
            for (int i = 0; i < 16; ++i, position += bits - 8)
                o[i] |= static_cast<unsigned short>(
                    XimeaCamera::getdata(reinterpret_cast<const char*>(in), position, bits - 8) &
                    ((1u << (bits - 8)) - 1u));
        }
    }
}

}  // namespace

int XimeaCamera::sampleBits(lumoSurfaceFormat_t format) {
    switch (format) {
        case LUMO_I8:
            return 8;
        case LUMO_I10:
            return 10;
        case LUMO_I12:
            return 12;
        case LUMO_I14:
            return 14;
        case LUMO_I16:
            return 16;
        default:
            return 0;
    }
}

unsigned XimeaCamera::getdata(const char* p, int& bitPosition, int n) {
    const unsigned char* b = reinterpret_cast<const unsigned char*>(p) + bitPosition / 8;
    const int shift = bitPosition % 8;
    // The second byte is read only when the field reaches into it: a field in the last byte of
    // the data must not read past its end.
    const unsigned word = shift + n > 8 ? load16(b) : b[0];
    return (word >> shift) & ((1u << n) - 1u);
}

void XimeaCamera::read_inputstreamP(const char* packed, unsigned long lengthBits, int bits, unsigned short* out) {
    if (bits <= 8 || bits > 16 || packed == nullptr || out == nullptr) return;
    const size_t groups = lengthBits / (static_cast<unsigned long>(bits) * 16);
    if (groups < 1) return;
    const unsigned char* in = reinterpret_cast<const unsigned char*>(packed);
    // Bands of groups over all cores; a frame of a few thousand groups stays on this thread.
    constexpr size_t kGroupsPerBand = 4096;
    const size_t bands = (groups + kGroupsPerBand - 1) / kGroupsPerBand;
    camera::forEachBand(bands, [&](size_t band) {
        const size_t first = band * kGroupsPerBand;
        unpackGroups(in, bits, out, first, std::min(groups, first + kGroupsPerBand));
    });
}

void XimeaCamera::read_inputstream(const char* packed, unsigned long lengthBits, int bits, unsigned short* out) {
    if (bits <= 8 || bits > 16 || packed == nullptr || out == nullptr || lengthBits == 0) return;
    const unsigned long groupBits = static_cast<unsigned long>(bits) * 16;
    const unsigned long whole = lengthBits / groupBits;
    read_inputstreamP(packed, whole * groupBits, bits, out);
    if (whole * groupBits >= lengthBits) return;
    // The partial last group: only the bytes the stream holds are read.
    const unsigned long haveBytes = (lengthBits - whole * groupBits + 7) / 8;
    unsigned char group[16 * 16 / 8] = {};  // a group of the widest samples
    std::memcpy(group, packed + whole * groupBits / 8, std::min<unsigned long>(haveBytes, groupBits / 8));
    unpackGroups(group, bits, out + whole * 16, 0, 1);
}

void XimeaCamera::writeImage(const void* data, unsigned long length) {
    static std::atomic<unsigned> counter{0};
    const QString name = QString("%1.raw").arg(counter.fetch_add(1), 5, 10, QChar('0'));
    FILE* f = std::fopen(name.toLocal8Bit().constData(), "wb");
    if (f == nullptr) return;
    std::fwrite(data, 1, length, f);
    std::fclose(f);
}

// --- statistics -----------------------------------------------------------------------------------

void XimeaCamera::resetStatistics() {
    QMutexLocker lock(&mutex);
    statistics[statCurrFps100] = 0;
    statistics[statCurrFrameID] = 0;
    statistics[statCurrTimestamp] = 0;
    statistics[statCurrTroughputMbs100] = 0;
    statistics[statFramesDropped] = 0;
    statistics[statFramesIncomplete] = 0;
    statistics[statFramesTotal] = 0;
    lastFrameId = 0;
    lostFrames = 0;
    startTime = std::chrono::system_clock::time_point{};
    lastFrameTime = std::chrono::system_clock::time_point{};
    bytesReceived = 0;
}

void XimeaCamera::updateStatistics(const XI_IMG* image) { updateStatistics(image, std::chrono::system_clock::now()); }

void XimeaCamera::updateStatistics(const XI_IMG* image, std::chrono::system_clock::time_point now) {
    if (image == nullptr) {
        resetStatistics();
        return;
    }
    QMutexLocker lock(&mutex);
    const quint64 total = ++statistics[statFramesTotal];
    statistics[statCurrTimestamp] = quint64(image->tsSec) * 1000000u + image->tsUSec;
    const quint64 n = image->nframe;
    statistics[statCurrFrameID] = n;
    if (lastFrameId != 0 && n != lastFrameId + 1) {
        if (n > lastFrameId) lostFrames += n - lastFrameId - 1;
        statistics[statFramesDropped] = lostFrames;
    }
    lastFrameId = n;
    if (startTime == std::chrono::system_clock::time_point{}) {
        startTime = lastFrameTime = now;
        return;
    }
    const quint64 elapsed =
        static_cast<quint64>(std::chrono::duration_cast<std::chrono::nanoseconds>(now - startTime).count() / 1000);
    bytesReceived += image->bp_size;
    statistics[statCurrFps100] = elapsed != 0 ? (total - 1) * 100000000ull / elapsed : 0;
    statistics[statCurrTroughputMbs100] = elapsed != 0 ? bytesReceived * 800ull / elapsed : 0;
}

// --- the loop -----------------------------------------------------------------------------------------

void XimeaCamera::startStreaming() {
    // `acquiring` goes up before the state is read: stop() lowers the state before it reads
    // `acquiring`, so either it waits for this loop or this loop sees the new state.
    acquiring.store(true);
    if (state.load() != cmrStreaming || handle == nullptr) {
        acquiring.store(false);
        return;
    }
    setBandwidth();
    if (xiStartAcquisition(handle) != XI_OK) {
        // Nothing queued for this run is ever applied: the queue goes with it.
        QMutexLocker lock(&mutex);
        pendingParams.clear();
        acquiring.store(false);
        return;
    }
    {
        QMutexLocker lock(&mutex);
        loopRunning = true;
    }

    lumoGpuTimerStruct* timer = nullptr;
    if (lumoGpuTimerCreate(&timer) != LUMO_OK) timer = nullptr;

    // Host buffers, once per run: a slot's size, and at least a full-sensor frame of 16-bit samples.
    const uint64_t hostBytes = std::max<uint64_t>(frameBuffer.size(), uint64_t(sensorWidth) * sensorHeight * 2);
    std::unique_ptr<unsigned char[]> hostFrame(new (std::nothrow) unsigned char[hostBytes]);
    const int bits = sampleBits(surfaceFormat);
    int packing = 0, packingType = 0;
    getInt("output_bit_packing", packing);
    const bool typeRead = getInt("output_bit_packing_type", packingType);
    const bool unpackMode = packing != 0 && typeRead && packingType == 0 && bits > 8;
    std::unique_ptr<unsigned char[]> packedFrame;
    if (unpackMode) packedFrame.reset(new (std::nothrow) unsigned char[hostBytes]);
    qDebug() << "bits" << bits << "packed" << packing;

    // Samples that arrive one per byte or word are copied row by row into the slot's pitch;
    // packed data goes over as it came.
    const bool deliveredPacked =
        packing != 0 && !unpackMode && surfaceFormat != LUMO_I8 &&
        (imageFormat == cmrFmt10Packed || imageFormat == cmrFmt10g160 || imageFormat == cmrFmt12Packed ||
         imageFormat == cmrFmt12g192 || imageFormat == cmrFmt10GE || imageFormat == cmrFmt12GE);
    const unsigned sampleBytes = surfaceFormat == LUMO_I8 ? 1u : 2u;

    XI_IMG image;
    std::memset(&image, 0, sizeof(image));
    image.size = sizeof(XI_IMG);
    cudaStream_t stream = nullptr;
    cudaEvent_t event = nullptr;
    cudaStreamCreate(&stream);
    cudaEventCreate(&event);

    const bool buffersReady = hostFrame && (!unpackMode || packedFrame);
    if (!buffersReady) qWarning("Ximea camera: no memory for the host frame buffers");

    while (buffersReady && state.load() == cmrStreaming) {
        // Exposure and gain set while streaming, in the order they were set, so the newest stays.
        for (;;) {
            QPair<QString, float> p;
            {
                QMutexLocker lock(&mutex);
                if (pendingParams.isEmpty()) break;
                p = pendingParams.takeFirst();
            }
            xiSetParamFloat(handle, p.first.toLatin1().constData(), p.second);
        }

        unsigned char* receive = unpackMode ? packedFrame.get() : hostFrame.get();
        image.bp = receive;
        image.bp_size = static_cast<DWORD>(std::min<uint64_t>(hostBytes, 0xffffffffu));
        const auto asked = std::chrono::steady_clock::now();
        if (xiGetImage(handle, kImageTimeoutMs, &image) != XI_OK) {
            if (std::chrono::steady_clock::now() - asked < kRetryPause && state.load() == cmrStreaming)
                std::this_thread::sleep_for(kRetryPause);
            continue;
        }

        const uint64_t pixels = uint64_t(image.width) * image.height;
        if (unpackMode) {
            const uint64_t lengthBits = std::min<uint64_t>(pixels * bits, uint64_t(image.bp_size) * 8);
            const uint64_t unpacked = std::min<uint64_t>(pixels * 2, hostBytes);
            read_inputstreamP(reinterpret_cast<const char*>(packedFrame.get()),
                              static_cast<unsigned long>(std::min<uint64_t>(lengthBits, unpacked / 2 * bits)), bits,
                              reinterpret_cast<unsigned short*>(hostFrame.get()));
            image.bp_size = static_cast<DWORD>(unpacked);
        }

        updateStatistics(&image);

        GPUImage<unsigned char>* slot = frameBuffer.getImage();
        if (slot == nullptr || !slot->data) continue;

        if (timer != nullptr) lumoGpuTimerStart(timer);
        slot->width = image.width;
        slot->height = image.height;
        slot->pitch = rawRowPitch(slot->surfaceFmt, image.width);
        slot->gain = image.gain_db;
        slot->exposure = image.exposure_time_us;
        slot->frameId = image.nframe;

        const uint64_t rowBytes = uint64_t(image.width) * sampleBytes;
        const uint64_t slotBytes = frameBuffer.size();
        if (!deliveredPacked && rowBytes != slot->pitch && uint64_t(slot->pitch) * image.height <= slotBytes &&
            rowBytes * image.height <= image.bp_size) {
            cudaMemcpy2DAsync(slot->data.get(), slot->pitch, hostFrame.get(), rowBytes, rowBytes, image.height,
                              cudaMemcpyHostToDevice, stream);
        } else {
            cudaMemcpyAsync(slot->data.get(), hostFrame.get(), std::min<uint64_t>(image.bp_size, slotBytes),
                            cudaMemcpyHostToDevice, stream);
        }
        cudaEventRecord(event, stream);
        cudaEventSynchronize(event);

        if (timer != nullptr) {
            lumoGpuTimerStop(timer);
            float ms = 0.0f;
            if (lumoGpuTimerGetTime(timer, &ms) == LUMO_OK) {
                QMutexLocker lock(&mutex);
                statistics[statUploadTimeUs] = static_cast<quint64>(ms * 1000.0f);
            }
        }

        frameBuffer.release();
        if (processor != nullptr) processor->wake();
    }

    if (timer != nullptr) lumoGpuTimerDestroy(timer);
    if (event != nullptr) cudaEventDestroy(event);
    if (stream != nullptr) cudaStreamDestroy(stream);
    xiStopAcquisition(handle);
    // Values queued after the last frame were reported as set: they are applied now, and from
    // here on exposure and gain go to the device directly.
    {
        QMutexLocker lock(&mutex);
        loopRunning = false;
        for (const QPair<QString, float>& p : pendingParams)
            xiSetParamFloat(handle, p.first.toLatin1().constData(), p.second);
        pendingParams.clear();
    }
    acquiring.store(false);
}
