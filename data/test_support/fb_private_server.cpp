/*
 * Drives a private Firebird server through the test-server script. The constructor runs "start" in
 * the test's folder, then reads the port, password and data folder back from the env file that the
 * script leaves there. Stop, Kill and Resume rerun the script with their own command. The
 * destructor stops the server and swallows any error.
 */
#include "data/test_support/fb_private_server.h"

#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <map>

#include "core/code_page.h"
#include "core/exceptions.h"

namespace olvarn::testsupport {

TPrivateFirebirdServer::TPrivateFirebirdServer(const std::string& folder) : FFolder(folder) {
  Script("start");
  std::map<std::string, std::string> vars;
  std::ifstream f(EnvFile());
  // Each "NAME=value" line sets a variable, and a later line of the same name overwrites an
  // earlier one. Lines without '=' are skipped, and a missing file yields no variables, so the
  // check below raises.
  for (std::string line; std::getline(f, line);)
    if (const size_t eq = line.find('='); eq != std::string::npos) vars[line.substr(0, eq)] = line.substr(eq + 1);
  FPort = vars["OLVARN_FB_SERVER_PORT"];
  FPassword = vars["OLVARN_FB_SERVER_PASSWORD"];
  FData = vars["OLVARN_FB_SERVER_DATA"];
  if (FPort.empty() || FPassword.empty() || FData.empty()) throw Exception(U16("no variables in " + EnvFile()));
}

TPrivateFirebirdServer::~TPrivateFirebirdServer() {
  try {
    Stop();
  } catch (...) {
  }
}

void TPrivateFirebirdServer::Script(const char* command) const {
  // The folder is the test's own (no quote in it); the script's output goes to the test's.
  const std::string line = std::string(OLVARN_FB_TEST_SERVER_SCRIPT) + " " + command + " '" + FFolder + "'";
  const int status = std::system(line.c_str());
  // Any non-zero status from system() raises, whether the script returned an error or ended on a
  // signal; the raw status goes into the message.
  if (status != 0 || !WIFEXITED(status))
    throw Exception(U16("scripts/fb-test-server " + std::string(command) + " failed (" + std::to_string(status) + ")"));
}

void TPrivateFirebirdServer::Stop() { Script("stop"); }
void TPrivateFirebirdServer::Kill() { Script("kill"); }
void TPrivateFirebirdServer::Resume() { Script("resume"); }

std::string TPrivateFirebirdServer::ServerName(const std::string& fileName) const {
  return "127.0.0.1/" + FPort + ":" + FData + "/" + fileName;
}

}  // namespace olvarn::testsupport
