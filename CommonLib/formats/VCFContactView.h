#pragma once
// The contact side of vCard reading: the converter that collects one contact's fields from a
// vCard text, and the contact item of one ".vcf" file, which keeps its text unparsed.
#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/model/AssetBases.h"
#include "formats/ContentLineFile.h"
#include "formats/ContentLineParsers.h"

namespace CorvaneMIMEEngineCommon {

class VCFToContactViewConverter : public VCFParser {
 public:
  VCFToContactViewConverter() = default;

  void OnProperty(const ContentLineRecord& record, const std::string& value) override;
  void OnComponentBegin(int) override {}
  void OnComponentEnd(int) override {}
  void Reset() override;

  // Keys of the maps: the class of VCFParser::GetTypeParameter (0 home or none, 1 work, 2 other).
  std::wstring displayName;
  std::map<int, std::vector<std::wstring>> addresses;
  std::map<int, std::vector<std::wstring>> phones;
  std::map<int, std::vector<std::wstring>> emailAddresses;
  std::wstring note;
  std::wstring organisation;
  std::wstring title;
  std::wstring allText;           // every value collected, each followed by "\n"
  std::string uniqueIdentifier;   // UID as written
  std::wstring textView;          // "Name: ", "Phone: ", "E-Mail: " lines

 private:
  void TakeDisplayName(const std::string& utf8);
};

class VCFContactAsset : public FileTextAsset<ContactAssetBase> {
 public:
  // Loads the file once: byte-order mark removed (UTF-16 turned into UTF-8), CRLF line ends,
  // every card closed (see CloseCards).
  explicit VCFContactAsset(const std::string& path);

  bool WriteVCF(std::ostream& out) override { return WriteText(out); }
};

}  // namespace CorvaneMIMEEngineCommon
