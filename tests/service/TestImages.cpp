/*
 * Packs a small generated folder into a disc image by running genisoimage, and writes plain files
 * of zeros. The folder lives beside the image only while the tool runs.
 */
#include "TestImages.h"

#include "ServiceFixture.h"

#include <filesystem>
#include <fstream>
#include <vector>

namespace orvik::test {

bool MakeIsoImage(const std::string& path, const std::string& label, bool udf) {
    std::string folder = path + ".d";
    std::filesystem::create_directories(folder);
    {
        // The inner block closes both files, and so flushes them, before genisoimage reads the
        // folder.
        std::ofstream file(folder + "/readme.txt");
        file << "OrvikDisc test disc\n";
        std::ofstream big(folder + "/data.bin", std::ios::binary);
        std::vector<char> block(65536);
        for (size_t i = 0; i < block.size(); i++)
            block[i] = static_cast<char>(i * 7 + 3);
        for (int i = 0; i < 8; i++)
            big.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    std::vector<std::string> argv = {"/usr/bin/genisoimage", "-quiet", "-V", label, "-o", path};
    if (udf)
        argv.push_back("-udf");
    argv.push_back(folder);
    std::string out;
    bool ok = RunProgram(argv, &out) == 0;
    // Removed whether or not the tool succeeded; the error_code form does not throw, so a failed
    // removal leaves the result as it is.
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    return ok;
}

bool MakeZeroFile(const std::string& path, size_t size) {
    std::ofstream file(path, std::ios::binary);
    std::vector<char> zeros(size);
    file.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
    return static_cast<bool>(file);
}

} // namespace orvik::test
