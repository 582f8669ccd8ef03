// Element type and buffer records of the library's tensors (the Halide buffer layout).
#pragma once

#include <cstdint>

typedef enum halide_type_code_t {
    halide_type_int = 0,
    halide_type_uint = 1,
    halide_type_float = 2,
    halide_type_handle = 3,
    halide_type_bfloat = 4
} halide_type_code_t;

// An element type: code, bits per lane and lane count.
struct halide_type_t {
    uint8_t code;
    uint8_t bits;
    uint16_t lanes;

    halide_type_t(halide_type_code_t code_, uint8_t bits_, uint16_t lanes_ = 1)
        : code(static_cast<uint8_t>(code_)), bits(bits_), lanes(lanes_) {}
    halide_type_t() : code(0), bits(0), lanes(0) {}

    bool operator==(const halide_type_t& o) const { return code == o.code && bits == o.bits && lanes == o.lanes; }
    bool operator!=(const halide_type_t& o) const { return !(*this == o); }
    // Bytes of one element.
    int bytes() const { return (bits + 7) / 8; }
};

// One dimension of a buffer; stride counts elements and is 64-bit so that
// batch strides of large volumes do not overflow.
struct halide_dimension_t {
    int32_t min = 0;
    int32_t extent = 0;
    int64_t stride = 0;
    uint32_t flags = 0;
};

struct halide_buffer_t {
    uint64_t device = 0;
    const void* device_interface = nullptr;
    uint8_t* host = nullptr;
    uint64_t flags = 0;
    halide_type_t type;
    int32_t dimensions = 0;
    halide_dimension_t* dim = nullptr;
    void* padding = nullptr;
};

template <typename T> inline halide_type_t halide_type_of();
template <> inline halide_type_t halide_type_of<float>() { return halide_type_t(halide_type_float, 32); }
template <> inline halide_type_t halide_type_of<double>() { return halide_type_t(halide_type_float, 64); }
template <> inline halide_type_t halide_type_of<int32_t>() { return halide_type_t(halide_type_int, 32); }
template <> inline halide_type_t halide_type_of<int64_t>() { return halide_type_t(halide_type_int, 64); }
template <> inline halide_type_t halide_type_of<int8_t>() { return halide_type_t(halide_type_int, 8); }
template <> inline halide_type_t halide_type_of<uint8_t>() { return halide_type_t(halide_type_uint, 8); }
template <> inline halide_type_t halide_type_of<int16_t>() { return halide_type_t(halide_type_int, 16); }
template <> inline halide_type_t halide_type_of<uint16_t>() { return halide_type_t(halide_type_uint, 16); }
