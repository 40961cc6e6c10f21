// The entry of the image module (see image_module.hpp); only this symbol is
// exported (image_module.map).
#include "image_module.hpp"

#include "image.hpp"

namespace {

constexpr kq::convert::ImageModule kTable{
    kq::convert::kImageModuleVersion,
    sizeof(kq::convert::ImageModule),
    kq::convert::convert_image,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) const kq::convert::ImageModule* kq_convert_image_module() {
    return &kTable;
}
