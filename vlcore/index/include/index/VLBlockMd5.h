#pragma once

#include <cstddef>

// MD5 of consecutive 4096-byte blocks, eight at a time, for the content id's block digests (the
// same digests as MD5 of each block alone, several times faster on vector units).
namespace VLBlockMd5 {

constexpr size_t kBlockSize = 4096;
constexpr size_t kLanes = 8;

// blocks: kLanes * kBlockSize bytes; digests: kLanes * 16 bytes, block by block.
void digestEight(const char* blocks, unsigned char* digests);

} // namespace VLBlockMd5
