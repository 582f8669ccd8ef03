// Entry header of quorin::zlib: records, checksums, engine choice, decoding and compression.
#pragma once

#include "quorin/buffer.hpp"
#include "quorin/checksum.hpp"
#include "quorin/compress.hpp"
#include "quorin/decode.hpp"
#include "quorin/deflate.hpp"
#include "quorin/inflate.hpp"
#include "quorin/libz.hpp"
#include "quorin/parallel.hpp"
