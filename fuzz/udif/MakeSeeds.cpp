// Writes the fuzz seeds of the UDIF reader: images of every chunk kind with the table in
// the resource fork, the property list or both, and one with an LZFSE chunk.
#include "UdifImages.h"

#include <string>

using namespace udif_images;

int main(int argc, char** argv) {
    if (argc != 2)
        return 2;
    const std::string dir = argv[1];
    const std::vector<ChunkPlan> plan = {{kRaw, 2}, {kZeros, 3}, {kZlib, 2}, {kBzip2, 2},
                                         {kLzma, 2}, {kAdc, 2},  {kZeroFill, 1}};
    int n = 0;
    for (TableIn where : {TableIn::ResourceFork, TableIn::PropertyList, TableIn::Both}) {
        Bytes partition = Partition(14, 1);
        ZeroedFor(partition, plan);
        WriteFile(dir + "/seed" + std::to_string(n++), BuildDmg(partition, plan, {where}));
    }
    const std::vector<ChunkPlan> lzfse = {{kZlib, 1}, {kLzfse, 1}};
    WriteFile(dir + "/lzfse", BuildDmg(Partition(2, 2), lzfse, {TableIn::ResourceFork}));
    return 0;
}
