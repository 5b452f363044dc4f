// The relay mesh end to end: several kestrixd programs linked as peers, with pyOpenSSL clients and
// stand-in peers (mesh_cases.py): hellos and who is admitted, subscriptions, re-dials, loops, round
// trip behaviours and the peering document.
#include "NetTestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace
{
    void runCase(const std::string& name)
    {
        char tmpl[] = "/tmp/kestrix-mesh-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        int status = -1;
        // The system interpreter: it carries pyOpenSSL.
        std::string out = commandOutputStatus(std::string("/usr/bin/python3 ") + SV_TEST_SOURCE_DIR + "/mesh_cases.py " +
                                                  name + " " + KESTRIXD_PROGRAM + " " + tmpl + " 2>&1",
                                              &status);
        EXPECT_EQ(0, status) << out;
        if (status == 0)
        {
            commandOutput(std::string("rm -rf ") + tmpl);
        }
    }
}

TEST(KestrixMesh, ThreeRelaysCarryAMessageOnceUnderEachRelaysToken) { runCase("three_relays"); }
TEST(KestrixMesh, PeersAreAdmittedOnlyUnderTheNameTheirCertificateCarries) { runCase("peer_admission"); }
TEST(KestrixMesh, PeersAreAdmittedOnlyFromThePeeringDocumentOrTheAllowList) { runCase("peers_admitted_only_when_listed"); }
TEST(KestrixMesh, RestrictedGroupNeverReachesAPeerItsRestrictionRefuses) { runCase("restricted_group_never_reaches_a_refused_peer"); }
TEST(KestrixMesh, SubscriptionsGoInBatchesAndBlockingPausesOneToken) { runCase("subscription_batches"); }
TEST(KestrixMesh, LostOutboundLinkIsDialledAgainAfterGrowingDelays) { runCase("redial_delays"); }
TEST(KestrixMesh, RingOfThreeDomainsLosesOneLinkToLoopDetection) { runCase("loop_ring"); }
TEST(KestrixMesh, SameDomainMeshKeepsEveryLink) { runCase("same_domain_mesh"); }
TEST(KestrixMesh, RoundTripBehaviourDropsTheLinkAndRunsItsCommandWithTheIdAsData) { runCase("roundtrip_behaviours"); }
TEST(KestrixMesh, PeeringDocumentChangesAndTheCheckSignal) { runCase("peering_source"); }
TEST(KestrixMesh, BlobCrossesAPeerLinkBetweenTwoNamespaces) { runCase("cross_host"); }
