// Shared by the XML tests: files in the test's sandbox and a dump of a walked document.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "xml_dom.h"

namespace xml_test {

inline std::string SandboxPath(const std::string& name) {
  const char* sandbox = std::getenv("ZELNOR_TEST_SANDBOX");
  std::string dir = sandbox ? sandbox : ::testing::TempDir();
  if (!dir.empty() && dir.back() != '/') dir += '/';
  return dir + name;
}

inline std::string WriteSandboxFile(const std::string& name, const std::string& bytes) {
  std::string path = SandboxPath(name);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  EXPECT_TRUE(out.good()) << path;
  return path;
}

// name(text)[attr=value ...]{children} for the node and every node a children walk reaches.
inline std::string Dump(const zelnor::xml::XmlNode& node) {
  std::string s = node.NodeName() + "(" + node.Text() + ")";
  long count = 0;
  if (node.GetAttributeCount(&count) == zelnor::xml::S_OK && count > 0) {
    s += "[";
    for (long i = 0; i < count; ++i) {
      zelnor::xml::XmlNode a;
      node.GetAttribute(i, &a);
      s += (i ? " " : "") + a.NodeName() + "=" + a.NodeValue();
    }
    s += "]";
  }
  zelnor::xml::XmlNode c = node.FirstChild();
  if (c) {
    s += "{";
    for (; c; c = c.NextSibling()) s += Dump(c) + ";";
    s += "}";
  }
  return s;
}

}  // namespace xml_test
