// Builds the reference archive of the multi-module migration programs: every
// file of the folders DBD, FIBSQL, ORASQL and MSSQLSQL below the source folder
// (names sorted, dot files left out), stored with the UCL method.
// Usage: make_refs_archive <source folder> <archive>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "core/code_page.h"
#include "core/exceptions.h"
#include "core/sfs_archive.h"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: make_refs_archive <source folder> <archive>\n";
    return 2;
  }
  try {
    auto archive = olvarn::TSFSObject::CreateNew(olvarn::Utf8ToUtf16(argv[2]));
    for (const char* folder : {"DBD", "FIBSQL", "ORASQL", "MSSQLSQL"}) {
      olvarn::TSFSDirectory* dir = archive->Root()->CreateDirectory(olvarn::Utf8ToUtf16(folder));
      std::vector<fs::path> files;
      const fs::path source = fs::path(argv[1]) / folder;
      if (fs::is_directory(source))
        for (const auto& e : fs::directory_iterator(source))
          if (e.is_regular_file() && e.path().filename().string()[0] != '.') files.push_back(e.path());
      std::sort(files.begin(), files.end());
      for (const fs::path& f : files) {
        std::ifstream in(f, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        dir->CreateFile(olvarn::Utf8ToUtf16(f.filename().string()), olvarn::csUCL)->SetData(bytes);
      }
    }
    archive->Close();
  } catch (const olvarn::Exception& e) {
    std::cerr << "make_refs_archive: " << olvarn::Utf16ToUtf8(e.Message()) << "\n";
    return 1;
  }
  return 0;
}
