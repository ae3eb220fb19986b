// SPDX-License-Identifier: Apache-2.0
#pragma once

// The server's image built for a test from the executable under test, and removed again.
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "process.hpp"
#include "server_under_test.hpp"

// Why a container cannot run the executable under test here, or empty when it can.
inline std::string whyNoContainer() {
  const ServerUnderTest& under = serverUnderTest();
  if (under.emulated())
    return "an image of an emulated architecture cannot run here: no binfmt_misc registration "
           "(the two-architecture manifest is checked by the image_manifest test)";
  if (runCommand("command -v podman").empty() || runCommand("command -v runc").empty())
    return "podman and runc are not installed (make test installs them as root)";
  if (runCommand("ldd '" + under.vostrane + "' 2>&1").find("not a dynamic executable") ==
      std::string::npos)
    return "the image needs the static binary (VOSTRANE_STATIC)";
  return "";
}

class TestImage {
 public:
  explicit TestImage(const std::string& name)
      : tag_("localhost/vostrane:" + name + "-" + std::to_string(::getpid())) {
    char dir[] = "/tmp/vostrane-image-XXXXXX";
    if (::mkdtemp(dir) == nullptr) return;
    context_ = dir;
    if (std::system(
            ("cp '" + serverUnderTest().vostrane + "' " + context_ + "/vostrane").c_str()) != 0)
      return;
    buildOutput_ =
        runCommand("podman build -q -t " + tag_ + " -f " VOSTRANE_SOURCE_DIR "/Containerfile " +
                   context_ + " 2>&1; echo rc=$?");
    built_ = buildOutput_.find("rc=0") != std::string::npos;
  }
  ~TestImage() {
    runCommand("podman rmi -f " + tag_ + " >/dev/null 2>&1");
    if (!context_.empty()) std::system(("rm -rf " + context_).c_str());
  }
  bool built() const { return built_; }
  const std::string& buildOutput() const { return buildOutput_; }
  const std::string& tag() const { return tag_; }
  // The start of a `podman run`: the runtime and the limits these machines need.
  static std::string run() {
    return "podman --runtime runc run --ulimit nofile=20000:20000 --ulimit nproc=32768:32768 ";
  }

 private:
  std::string tag_, context_, buildOutput_;
  bool built_ = false;
};
