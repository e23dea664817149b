// The pass-through records of a 64-bit caller, as the tvxbus service's devices read them
// (56 bytes, natural alignment): the buffered form, which carries the data inside the
// request at an offset, and the direct form, which names the caller's data buffer. The
// user-mode layer carries the direct form's data area to the service and back; requests
// are built by the pass-through library (passthrough/ServiceCommand.h).
#pragma once

#include <cstddef>
#include <cstdint>

namespace orvik::passthrough {

inline constexpr std::uint32_t kIoctlScsiPassThrough = 0x0004D004;
inline constexpr std::uint32_t kIoctlScsiPassThroughDirect = 0x0004D014;
// Values of DataIn.
inline constexpr std::uint8_t kPassThroughDataOut = 0;
inline constexpr std::uint8_t kPassThroughDataIn = 1;
inline constexpr std::uint8_t kPassThroughDataUnspecified = 2;

// Both forms have the same fields; Data says where the data are: an offset from the
// start of the record in the buffered form, the caller's address in the direct form.
template <typename Data> struct ScsiPassThroughRecord {
    std::uint16_t Length;
    std::uint8_t ScsiStatus;
    std::uint8_t PathId;
    std::uint8_t TargetId;
    std::uint8_t Lun;
    std::uint8_t CdbLength;
    std::uint8_t SenseInfoLength;
    std::uint8_t DataIn;
    std::uint32_t DataTransferLength;
    std::uint32_t TimeOutValue;
    Data DataBuffer;
    std::uint32_t SenseInfoOffset;
    std::uint8_t Cdb[16];
};
using ScsiPassThrough = ScsiPassThroughRecord<std::uint64_t>;
using ScsiPassThroughDirect = ScsiPassThroughRecord<void*>;

template <typename Data>
constexpr bool kPassThroughLayout = sizeof(ScsiPassThroughRecord<Data>) == 56 &&
                                    offsetof(ScsiPassThroughRecord<Data>, ScsiStatus) == 2 &&
                                    offsetof(ScsiPassThroughRecord<Data>, DataIn) == 8 &&
                                    offsetof(ScsiPassThroughRecord<Data>, DataTransferLength) ==
                                        12 &&
                                    offsetof(ScsiPassThroughRecord<Data>, DataBuffer) == 24 &&
                                    offsetof(ScsiPassThroughRecord<Data>, SenseInfoOffset) == 32 &&
                                    offsetof(ScsiPassThroughRecord<Data>, Cdb) == 36;
static_assert(kPassThroughLayout<std::uint64_t> && kPassThroughLayout<void*>);

} // namespace orvik::passthrough
