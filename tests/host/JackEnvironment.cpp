#include "JackServer.h"

#include <gtest/gtest.h>

JackServer* jackServer = nullptr;

namespace
{
/** One JACK server for the whole test program. */
struct JackEnvironment : ::testing::Environment
{
    void SetUp() override { jackServer = new JackServer(); }
    void TearDown() override
    {
        delete jackServer;
        jackServer = nullptr;
    }
};

const auto* registered = ::testing::AddGlobalTestEnvironment (new JackEnvironment());
} // namespace
