// Disc images for the tests, made with genisoimage from a small folder.
#pragma once

#include <string>

namespace orvik::test {

// Makes an image at path with the volume label; udf adds a UDF file system beside the
// ISO 9660 one. false when the tool failed.
[[nodiscard]] bool MakeIsoImage(const std::string& path, const std::string& label, bool udf);
// A file of zeros of the given size.
[[nodiscard]] bool MakeZeroFile(const std::string& path, size_t size);

} // namespace orvik::test
