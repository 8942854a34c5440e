// INppFilter.h - the interface of the filter library's components
#pragma once

#include "core/Component.h"
#include "lumo/lumoNpp.h"

class INppFilter : public virtual IAttachable {
public:
    ~INppFilter() override = default;
    virtual void Create(lumoNPPImageFilterType_t /*type*/, unsigned /*maxWidth*/, unsigned /*maxHeight*/,
                        lumoDeviceSurfaceBuffer_t* /*src*/, lumoDeviceSurfaceBuffer_t** /*dst*/, void* /*parameters*/) {
    }
    virtual void Transform(unsigned /*width*/, unsigned /*height*/, void* /*parameters*/) {}
};
