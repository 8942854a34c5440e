// SimplePipeline.h - the fixed packed-12-bit raw to NV12 chain: unpack with input table and
// white balance, then one fused pass of HQLI, colour matrix, output table and NV12
#pragma once

#include <memory>
#include <vector>

#include "core/Component.h"
#include "core/lumoDeviceSurfaceBuffer.h"
#include "lumo/lumoImageFilters.h"
#include "lumo/lumoPipeline.h"

// On the CPU device the fused HQLI / colour / NV12 step runs as one row pass (the default);
// off, the kernel meant for the GPU runs from the filled apron image. Both write the same bytes.
void SimplePipelineUseFusedPass(bool on);
// The CPU pass in AVX2 rows where the processor has them (the default there); off, the
// portable rows. Both write the same bytes.
void SimplePipelineUseVectorRows(bool on);

class SimplePipeline : public AttachableComponent {
public:
    SimplePipeline() = default;
    ~SimplePipeline() override;

    virtual void Create(const lumoPipelineParam_t* list, size_t count, unsigned maxWidth, unsigned maxHeight);
    virtual void Transform(const lumoPipelineParam_t* list, size_t count, unsigned width, unsigned height, void* src,
                           size_t srcSize, void* dst, size_t dstSize);
    using BaseComponent::Create;

    // True for exactly the fixed stage list.
    static bool CheckPipeline(const lumoPipelineParam_t* list, size_t count);

private:
    void BeforeAllocation() override;
    void InitStaticParams(const lumoPipelineParam_t* list);
    void InitDynamicParams(const lumoPipelineParam_t* list);
    void Run(unsigned width, unsigned height, void* src, void* dst);
    // Sends a 4096-entry input table to the device and notes whether it is the identity.
    void UploadInputTable(const unsigned short* table);
    // Sends the 4096-entry 12-to-8 table and notes whether it is the default (entry i = i >> 4).
    void UploadOutputTable(const unsigned char* table);
    void RunVectorRows(unsigned width, unsigned height, void* src, void* dst, const float gains[4]);

    struct Output {
        unsigned maxWidth, maxHeight, width, height;
    } output_{};
    DeviceMem<unsigned char> apron_;
    DeviceMem<unsigned short> inputTable_;
    DeviceMem<float> matrix_;
    DeviceMem<int> white_;
    DeviceMem<unsigned char> outputTable_;
    lumoWhiteBalance_t whiteBalance_{1.f, 1.f, 1.f, 1.f, LUMO_BAYER_RGGB};
    lumoSurfaceFormat_t unpackedFormat_ = LUMO_I12;
    unsigned apronWidth_ = 0, apronPitch_ = 0, apronHeight_ = 0, apronRows_ = 0, apronSize_ = 0;
    lumoBayerPattern_t pattern_ = LUMO_BAYER_NONE;
    unsigned srcPitch_ = 0;
    bool havePitch_ = false;
    bool havePattern_ = false;
    bool identityInput_ = true;  // the input table maps every sample to itself
    bool shiftOutput_ = true;  // the 12-to-8 table takes the top 8 bits of every index
    // The vector CPU pass's look-ups (host memory, sized once), folded again only when a table
    // or the placed gains change.
    std::vector<unsigned short> unpackTables_;
    std::vector<unsigned short> outputWords_;
    bool foldStale_ = true;
    float foldGains_[4] = {};
};
