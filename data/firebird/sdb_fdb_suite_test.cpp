// The facade suite of every engine, on the embedded engine and on the private
// test server (scripts/fb-test-server, started by a CTest fixture for the
// FirebirdServer cases only).
#include "data/test_support/facade_suite.h"
#include "data/test_support/fdb_sandbox.h"

namespace olvarn::testsupport {
namespace {

TFirebirdEngine gEmbeddedEngine("suite.fdb");
TFirebirdServerEngine gServerEngine;
INSTANTIATE_TEST_SUITE_P(FirebirdEmbedded, SDBEngineFacade, ::testing::Values(&gEmbeddedEngine), SuiteEngineName);
INSTANTIATE_TEST_SUITE_P(FirebirdServer, SDBEngineFacade, ::testing::Values(&gServerEngine), SuiteEngineName);

}  // namespace
}  // namespace olvarn::testsupport
