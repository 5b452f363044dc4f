// The relay server's routing end to end: registrations with their signed answers, forwarding,
// restrictions, stream-id privacy and client authentication, against the kestrixd program with
// pyOpenSSL clients (routing_cases.py).
#include "NetTestSupport.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace
{
    // The certificates the case scripts make at this program's first case, copied by the cases after it
    // (SV_KESTRIX_PKI): each set costs some thirty openssl runs.
    const std::string& keptRoutingPki()
    {
        static TempDir kept("kestrix-pki");
        return kept.path();
    }

    void runRoutingCase(const std::string& name)
    {
        char tmpl[] = "/tmp/kestrix-routing-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        int status = -1;
        // The system interpreter: it carries pyOpenSSL, which exports the session's keying material.
        std::string out = commandOutputStatus("SV_KESTRIX_PKI=" + keptRoutingPki() + " /usr/bin/python3 " +
                                                  SV_TEST_SOURCE_DIR +
                                                  "/routing_cases.py " + name + " " + KESTRIXD_PROGRAM + " " + tmpl +
                                                  " 2>&1",
                                              &status);
        EXPECT_EQ(0, status) << out;
        if (status == 0)
        {
            commandOutput(std::string("rm -rf ") + tmpl);
        }
    }
}

TEST(KestrixRouting, RegistrationsAreSignedAndStreamMessagesReachTheOtherMembersOnly) { runRoutingCase("registration_and_forwarding"); }
TEST(KestrixRouting, ReceiversLeavingDuringAFloodAndAStopInTheMiddleOfIt) { runRoutingCase("receivers_leave_during_fanout"); }
TEST(KestrixRouting, PeerOnlyRequestsCloseClientLinks) { runRoutingCase("peer_only_ops_close_client_links"); }
TEST(KestrixRouting, GroupRestrictionsAgreeWithPcre2grep) { runRoutingCase("group_restrictions"); }
TEST(KestrixRouting, HandshakeCertificateRestrictions) { runRoutingCase("tls_certificate_restrictions"); }
TEST(KestrixRouting, StreamIdPrivacyDigestsIdSaltAndOrganisation) { runRoutingCase("stream_id_privacy"); }
TEST(KestrixRouting, ClientAuthenticationOverTheSessionMaterial) { runRoutingCase("client_authentication"); }
TEST(KestrixRouting, RequestsInTheHandshakesLastFlightSeeTheHandshake) { runRoutingCase("request_in_the_handshakes_last_flight"); }
TEST(KestrixRouting, ABurstOfNewLinksLeavesTheFlowingStreamWholeAndInOrder) { runRoutingCase("registration_burst_during_traffic"); }
TEST(KestrixRouting, LargeMessagesToAStalledReceiverArriveWholeOnceItReadsAgain) { runRoutingCase("large_messages_to_a_stalled_receiver"); }
TEST(KestrixRouting, RegistrationsPerLinkAreCappedAndOtherLinksStillRegister) { runRoutingCase("registrations_per_link_are_capped"); }
TEST(KestrixRouting, HandshakesNotDoneInTimeAreClosedAndEstablishedLinksStay) { runRoutingCase("half_handshakes_are_closed"); }
TEST(KestrixRouting, ForeignTokenFloodIsRefusedBeforeTheRoutingQueue) { runRoutingCase("foreign_token_flood"); }
TEST(KestrixRouting, LargeTeardownLeavesTheFlowingStreamWholeAndOnTime) { runRoutingCase("large_teardown_during_traffic"); }
TEST(KestrixRouting, NeverReadingClientIsBoundedThenClosedWhileOthersKeepTheirStream) { runRoutingCase("never_reading_client_is_bounded_and_closed"); }
