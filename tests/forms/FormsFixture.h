// A fresh headless application for each test.
#pragma once

#include "Headless.h"

#include <gtest/gtest.h>

namespace orvik::forms::test {

class FormsTest : public ::testing::Test {
protected:
    void SetUp() override {
        H = &InstallHeadless();
        Application->ShowMainForm = true;
    }
    void TearDown() override {
        Application->RunQueued();
        Application->DestroyComponents();
    }
    THeadlessBackend* H = nullptr;
};

} // namespace orvik::forms::test
