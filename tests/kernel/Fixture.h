// A kernel layer started on a temporary state directory of its own.
#pragma once

#include "kernel/KernelHost.h"

#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>

namespace kernel_test {

class KernelFixture : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/orvik-kernel-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        StartKernel();
    }
    void TearDown() override {
        host.Stop();
        std::filesystem::remove_all(dir);
    }
    void StartKernel() {
        std::string error;
        orvik::kernel::KernelConfig config;
        config.stateDir = dir;
        ASSERT_EQ(host.Start(config, &error), STATUS_SUCCESS) << error;
    }
    std::string Path(const std::string& name) const { return dir + "/" + name; }

    std::string dir;
    orvik::kernel::KernelHost host;
};

} // namespace kernel_test
