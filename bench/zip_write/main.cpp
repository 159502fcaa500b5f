// bench_zip_write <folder> <archive>: writes every file and folder below
// <folder> into a new archive at <archive>, deflated, the way a program
// packs a tree: one entry after another, each with a method of its own,
// each file encoded as it is attached and closed again. run.sh times it and
// reads its peak memory beside zip -r and 7z.
#include <algorithm>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "ziparchive/zip_archive.h"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: bench_zip_write <folder> <archive>\n";
    return 2;
  }
  const fs::path root = argv[1];
  const fs::path output = fs::absolute(argv[2]);
  try {
    std::vector<fs::path> items;
    for (const auto& item : fs::recursive_directory_iterator(root)) items.push_back(item.path());
    std::sort(items.begin(), items.end());
    fs::remove(output);
    auto archive = ziparchive::open_zip_file(output.u16string());
    for (const auto& item : items) {
      std::string name = item.lexically_relative(root).generic_string();
      if (fs::is_directory(item)) {
        archive->AddNewEntry(name + "/");
        continue;
      }
      std::ifstream file(item, std::ios::binary);
      auto entry = archive->AddNewEntry(name);
      if (!file || !entry || !entry->AttachSource(&file, ziparchive::MakeMethodForId(8), ziparchive::kEncodeNow)) {
        std::cerr << "cannot add " << item << "\n";
        return 1;
      }
    }
    ziparchive::save_zip_file(archive, output.u16string());
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  return 0;
}
