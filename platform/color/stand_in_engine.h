// The stand-in engine's operations, inline: the engine library's ClrInit, ClrConvert and
// ClrFree are these, and a test program's own engine can wrap them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "host/color_conversion.h"
#include "host/kernel.h"
#include "host/status.h"
#include "platform/color/ink_conversion.h"

namespace Tessarine::ColorConversion::StandIn {

// The one source this engine converts: SCT's inks.
inline constexpr std::int32_t kSctFormat = Kernel::Codecs::Interfaces::FormatNumber::Sct;

// A conversion a host chose instead of the formula: `context` is the conversion's own.
using LineConversion = void (*)(const void* context, const std::uint8_t* source,
                                std::uint8_t* destination, std::size_t count);

// The state behind a ClrHandle in this engine: Init allocates it, Convert reads it and Free
// deletes it. Init leaves convert, context and owner null, so a new engine uses the formula until
// a host fills them in.
struct Engine {
    std::int32_t format = 0;
    LineConversion convert = nullptr;  // null: the formula
    const void* context = nullptr;
    std::shared_ptr<const void> owner;  // keeps the context alive
};

// The copy through memcpy lets the value sit at any alignment. The address must be non-null with
// four readable bytes at the offset, which is why Understood tests each block pointer before
// calling this.
inline std::int32_t Int32At(const void* address, std::size_t offset) {
    std::int32_t value;
    std::memcpy(&value, static_cast<const std::uint8_t*>(address) + offset, sizeof value);
    return value;
}

// Accepts a record only when every field tested has exactly the expected value. The record's size
// and version are compared before its block addresses are followed, and the second block's size
// before its format and value.
inline bool Understood(const ClrParameters& record) {
    if (record.GetInt32(ClrParameters::kOffsetSize) != std::int32_t(ClrParameters::kSize) ||
        record.GetInt32(ClrParameters::kOffsetVersion) != ClrParameters::kVersion ||
        record.GetInt32(ClrParameters::kOffsetSourceSpace) != ClrParameters::kSourceSpace ||
        record.GetInt32(ClrParameters::kOffsetSourceBits) != ClrParameters::kSourceBits)
        return false;
    const void* first = record.GetAddress(ClrParameters::kOffsetFirstBlock);
    if (first == nullptr ||
        Int32At(first, offsetof(ClrFirstBlock, nValue)) != ClrFirstBlock::kValue)
        return false;
    const void* second = record.GetAddress(ClrParameters::kOffsetSecondBlock);
    return second != nullptr &&
           Int32At(second, offsetof(ClrSecondBlock, nStructSize)) ==
               std::int32_t(sizeof(ClrSecondBlock)) &&
           Int32At(second, offsetof(ClrSecondBlock, nFormat)) == kSctFormat &&
           Int32At(second, offsetof(ClrSecondBlock, nValue)) == ClrSecondBlock::kValue;
}

inline std::int32_t Init(ClrHandle* phClr, std::int32_t nMode, std::int32_t nReserved,
                         ClrParameters* pParameters) {
    using Kernel::Codecs::RESULT_INVALID_PARAMETER;
    // Without a place for the handle nothing can be returned. Past this test the handle is cleared
    // first, so every later refusal leaves the caller with null, not a stale value.
    if (phClr == nullptr) return RESULT_INVALID_PARAMETER;
    *phClr = nullptr;
    // The null test must stay ahead of Understood, which takes the record by reference.
    if (nMode != kClrInitMode || nReserved != 0 || pParameters == nullptr ||
        !Understood(*pParameters))
        return RESULT_INVALID_PARAMETER;
    // The nothrow form gives null on failure, so the caller gets a status code instead of an
    // exception.
    auto* engine = new (std::nothrow) Engine();
    if (engine == nullptr) return Kernel::Codecs::RESULT_NO_MEMORY;
    engine->format = kSctFormat;
    *phClr = engine;
    return Kernel::Codecs::RESULT_OK;
}

inline std::int32_t Convert(ClrHandle hClr, const std::uint8_t* pSource, std::uint8_t* pDestination,
                            std::int32_t nPixels, std::int32_t nRows, std::int32_t nReserved1,
                            std::int32_t nReserved2) {
    using Kernel::Codecs::RESULT_INVALID_PARAMETER;
    // A call converts exactly one row. Zero pixels is valid, and then both pointers may be null.
    if (hClr == nullptr || nPixels < 0 || nRows != 1 || nReserved1 != 0 || nReserved2 != 0)
        return RESULT_INVALID_PARAMETER;
    if (nPixels > 0 && (pSource == nullptr || pDestination == nullptr))
        return RESULT_INVALID_PARAMETER;
    // Only null is tested above, so the handle must point to a live Engine.
    const auto* engine = static_cast<const Engine*>(hClr);
    // A host's conversion returns nothing, so the call reports success whatever it did.
    if (engine->convert != nullptr) {
        engine->convert(engine->context, pSource, pDestination, static_cast<std::size_t>(nPixels));
    } else {
        InkConversion::Convert(pSource, pDestination, static_cast<std::size_t>(nPixels));
    }
    return Kernel::Codecs::RESULT_OK;
}

// Deleting also drops the engine's share of owner, which may end the context's life. A null handle
// is accepted, since deleting null does nothing.
inline std::int32_t Free(ClrHandle hClr) {
    delete static_cast<Engine*>(hClr);
    return Kernel::Codecs::RESULT_OK;
}

}  // namespace Tessarine::ColorConversion::StandIn
