/*
 * Flattens a tensor into a vector or copies it whole, once its scalar type is known to be
 * supported. The array conversions fix the input type from the tensor's data type and hand it to
 * the convert template, which collects the values that forEachElement feeds it one by one. The
 * check has to come first, because the elements are then read through a pointer of exactly that
 * type.
 */
#include "ZuvudiDedi/TensorConversions.h"

#include <string>

#include <fmt/format.h>

#include "Platform/ML/ModelError.h"

namespace ZuvudiDedi {

namespace {

ML::ModelError unsupported(const Tensor& tensor) {
    return ML::ModelError(ML::ModelErrorKind::invalidArgument,
                          fmt::format("Unsupported scalar type: {}", ML::dataTypeName(tensor.dataType())));
}

// Calls `visit(element)` for every element in row-major order of the shape.
template <class T, class Visit> void forEachElement(const Tensor& tensor, Visit&& visit) {
    const T* data = tensor.data<T>();
    const std::size_t count = tensor.count();
    if (tensor.isContiguous()) {
        for (std::size_t i = 0; i < count; ++i) visit(data[i]);
        return;
    }
    const std::vector<int>& shape = tensor.shape();
    const std::vector<int>& strides = tensor.strides();
    std::vector<int> index(shape.size(), 0);
    for (std::size_t n = 0; n < count; ++n) {
        std::size_t offset = 0;
        for (std::size_t k = 0; k < shape.size(); ++k)
            offset += std::size_t(index[k]) * std::size_t(strides[k]);
        visit(data[offset]);
        // Counts the index up like an odometer, last dimension first: a digit that reaches its
        // size returns to 0 and carries into the one before. Shape {2, 3} with strides {4, 1}
        // visits the offsets 0, 1, 2, 4, 5, 6. After the last element every digit is 0 again, so
        // the outer count is what ends the loop.
        for (std::size_t k = shape.size(); k-- > 0;) {
            if (++index[k] < shape[k]) break;
            index[k] = 0;
        }
    }
}

template <class Out, class In, class Convert>
std::vector<Out> convert(const Tensor& tensor, Convert&& element) {
    std::vector<Out> result;
    result.reserve(tensor.count());
    forEachElement<In>(tensor, [&](In value) { result.push_back(element(value)); });
    return result;
}

} // namespace

std::vector<std::int64_t> toIntArray(const Tensor& tensor) {
    if (tensor.dataType() != ML::MultiArrayDataType::Int32) throw unsupported(tensor);
    return convert<std::int64_t, std::int32_t>(tensor, [](std::int32_t v) { return std::int64_t{v}; });
}

std::vector<float> toFloatArray(const Tensor& tensor) {
    switch (tensor.dataType()) {
    case ML::MultiArrayDataType::Float32:
        return convert<float, float>(tensor, [](float v) { return v; });
    case ML::MultiArrayDataType::Float16:
        return convert<float, Platform::Float16>(tensor, [](Platform::Float16 v) { return float(v); });
    case ML::MultiArrayDataType::Int32:
        // A float has 24 significant bits, so larger integers can lose their last digits: 16777217
        // becomes 16777216.
        return convert<float, std::int32_t>(tensor, [](std::int32_t v) { return static_cast<float>(v); });
    default:
        throw unsupported(tensor);
    }
}

ML::MultiArray toMLMultiArray(const Tensor& tensor) {
    switch (tensor.dataType()) {
    case ML::MultiArrayDataType::Float32:
    case ML::MultiArrayDataType::Float16:
    case ML::MultiArrayDataType::Int32:
        return tensor.copy();
    default:
        throw unsupported(tensor);
    }
}

} // namespace ZuvudiDedi
