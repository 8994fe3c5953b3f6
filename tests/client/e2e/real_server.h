// The real quorvel program for the client's end-to-end tests: a copy in a temporary folder with
// one user, dba / pw (all rights), listening on a free loopback port.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "server_process.h"
#include "testutil.h"

namespace cliente2e {

class RealServer : public ::testing::Test {
protected:
    void SetUp() override {
        m_wPort = testutil::FreePort();
        m_pServer = std::make_unique<testserver::ServerProcess>(m_dir.path, testserver::OneUserSettings(m_wPort));
        ASSERT_TRUE(m_pServer->Start(m_wPort)) << m_pServer->Output();
    }
    void TearDown() override {
        if (m_pServer) {
            EXPECT_EQ(m_pServer->Stop(), 0) << m_pServer->Output();
        }
    }
    std::string Db(const std::string& name) const { return m_dir / name; }

    testutil::TempDir m_dir;
    std::uint16_t m_wPort = 0;
    std::unique_ptr<testserver::ServerProcess> m_pServer;
};

}  // namespace cliente2e
