// Builds the reference archive of the multi-module migration programs: every
// file of the folders DBD, FIBSQL, ORASQL and MSSQLSQL below the source folder
// (names sorted, dot files left out), stored with the UCL method. A source
// folder without one of the four is refused (a program would miss a menu), and
// a failure leaves no archive behind.
// Usage: make_refs_archive <source folder> <archive>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/code_page.h"
#include "core/exceptions.h"
#include "core/sfs_archive.h"

namespace fs = std::filesystem;

namespace {

const char* const kFolders[] = {"DBD", "FIBSQL", "ORASQL", "MSSQLSQL"};

void Pack(const fs::path& source, const fs::path& target) {
  for (const char* folder : kFolders)
    if (!fs::is_directory(source / folder)) throw std::runtime_error(source.string() + " has no folder " + folder);
  auto archive = olvarn::TSFSObject::CreateNew(olvarn::Utf8ToUtf16(target.string()));
  for (const char* folder : kFolders) {
    olvarn::TSFSDirectory* dir = archive->Root()->CreateDirectory(olvarn::Utf8ToUtf16(folder));
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(source / folder))
      if (e.is_regular_file() && e.path().filename().string()[0] != '.') files.push_back(e.path());
    std::sort(files.begin(), files.end());
    for (const fs::path& f : files) {
      std::ifstream in(f, std::ios::binary);
      std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (!in.is_open() || in.bad()) throw std::runtime_error(f.string() + " cannot be read");
      dir->CreateFile(olvarn::Utf8ToUtf16(f.filename().string()), olvarn::csUCL)->SetData(bytes);
    }
  }
  archive->Close();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: make_refs_archive <source folder> <archive>\n";
    return 2;
  }
  std::string error;
  try {
    Pack(argv[1], argv[2]);
    return 0;
  } catch (const olvarn::Exception& e) {
    error = olvarn::Utf16ToUtf8(e.Message());
  } catch (const std::exception& e) {
    error = e.what();
  }
  std::error_code ignored;
  fs::remove(argv[2], ignored);
  std::cerr << "make_refs_archive: " << error << "\n";
  return 1;
}
