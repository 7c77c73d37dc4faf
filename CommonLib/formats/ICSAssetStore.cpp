#include "formats/ICSAssetStore.h"

#include <algorithm>
#include <sstream>
#include <string_view>

#include "core/text/AsciiCase.h"

#include "formats/ContentLineFile.h"
#include "formats/FormatSupport.h"
#include "formats/ICSAssets.h"
#include "formats/ICSEnvelope.h"

namespace CorvaneMIMEEngineCommon {

ICSAssetStore::ICSAssetStore(const std::string& location, const std::string& defaultFolderPath,
                             const std::wstring& displayName, bool singleFile, const std::string& stateDbPath,
                             bool tasks)
    : FileTreeAssetStore(location, defaultFolderPath,
                         !displayName.empty() ? displayName : tasks ? L"Tasks Store" : L"Calendar Store",
                         kStoreTypeICS, stateDbPath),
      singleFile_(singleFile),
      tasks_(tasks) {}

std::shared_ptr<FileTreeAssetFolder> ICSAssetStore::NewFolder(const std::string& path,
                                                              std::weak_ptr<IAssetFolderMutable> parent,
                                                              bool isDefault) {
  auto self = std::static_pointer_cast<IAssetStoreMutable>(shared_from_this());
  return std::make_shared<ICSAssetFolder>(path, self, std::move(parent), singleFile_, isDefault, tasks_);
}

bool ICSAssetStore::IsDefaultKind(int32_t assetType) {
  return assetType == kAssetTypeCalendarEvent || (tasks_ && assetType == kAssetTypeTask);
}

ICSAssetFolder::ICSAssetFolder(const std::string& path, std::weak_ptr<IAssetStoreMutable> store,
                               std::weak_ptr<IAssetFolderMutable> parent, bool singleFile, bool flag, bool tasks)
    : FileTreeAssetFolder(path, std::move(store), std::move(parent), flag, singleFile,
                          tasks ? kFolderTypeTasks : kFolderTypeCalendar, true),
      tasks_(tasks) {}

bool ICSAssetFolder::ShouldHandleThisFile(const std::string& path) { return HasExtensionIgnoringCase(path, ".ics"); }

void ICSAssetFolder::ClaimSourceFiles(ISourceFileClaims& claims) {
  claims.ReadsFilesIn(GetFolderPath(), ISourceFileClaims::kCalendarFiles);
}

std::shared_ptr<IAsset> ICSAssetFolder::ReadItem(const std::string& path) { return ReadICSItem(path, tasks_); }

namespace {

// The calendar objects of an item read from a calendar file; empty for items made here (from
// PST), which get our calendar object.
const std::vector<CalendarObject>* ObjectsOf(IAsset& asset) {
  const auto* item = dynamic_cast<const ICalendarObjectItem*>(&asset);
  return item ? &item->GetCalendarObjects() : nullptr;
}

std::string_view LineAt(const std::string& text, size_t& pos) {
  size_t end = text.find("\r\n", pos);
  if (end == std::string::npos) end = text.size();
  const std::string_view line(text.data() + pos, end - pos);
  pos = std::min(end + 2, text.size());
  return line;
}

// A content line's name, and its value after the first colon outside quotes.
std::string_view NameOf(std::string_view line) { return line.substr(0, line.find_first_of(":;")); }
std::string_view ValueOf(std::string_view line) {
  bool quoted = false;
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '"') quoted = !quoted;
    else if (line[i] == ':' && !quoted) return line.substr(i + 1);
  }
  return {};
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Whether the properties are only those the shared object may stand for: a product id and
// the Gregorian scale. Any other (METHOD, X-WR-TIMEZONE, X-WR-CALNAME...) describes its
// source and keeps it in an object of its own.
// A content line at `pos` with its folded continuations joined into `logical`.
std::string_view LogicalLineAt(const std::string& text, size_t& pos, std::string& logical) {
  logical.assign(LineAt(text, pos));
  while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t')) logical.append(LineAt(text, pos).substr(1));
  return logical;
}

bool OnlySharedProperties(const std::string& properties) {
  size_t pos = 0;
  std::string logical;
  while (pos < properties.size()) {
    const std::string_view line = LogicalLineAt(properties, pos, logical);
    if (line.empty() || line[0] == ' ' || line[0] == '\t') continue;
    const std::string_view name = NameOf(line);
    if (EqualsIgnoreCase(name, "PRODID")) continue;
    if (EqualsIgnoreCase(name, "CALSCALE") && EqualsIgnoreCase(Trim(ValueOf(line)), "GREGORIAN")) continue;
    return false;
  }
  return true;
}

// The top-level VTIMEZONE blocks of components (with their TZID), the UIDs of the others, and
// the TZIDs their properties refer to.
struct TopLevel {
  struct Zone {
    size_t begin, end;
    std::string tzid;
  };
  std::vector<Zone> zones;
  std::vector<std::string> uids;
  std::vector<std::string> references;  // TZID parameters outside the VTIMEZONE blocks, once each
};

// The value of a line's TZID parameter ("" when it has none), quotes taken off.
std::string TzidParameter(std::string_view line) {
  size_t i = line.find_first_of(":;");
  while (i != std::string_view::npos && i < line.size() && line[i] == ';') {
    size_t j = i + 1;
    const size_t nameEnd = line.find_first_of("=:;", j);
    if (nameEnd == std::string_view::npos || line[nameEnd] != '=') return {};
    const std::string_view name = line.substr(j, nameEnd - j);
    j = nameEnd + 1;
    std::string value;
    bool quoted = false;
    for (; j < line.size(); ++j) {
      const char c = line[j];
      if (c == '"') quoted = !quoted;
      else if (!quoted && (c == ';' || c == ':' || c == ',')) break;
      else value += c;
    }
    if (EqualsIgnoreCase(name, "TZID")) return std::string(Trim(value));
    while (j < line.size() && line[j] == ',') {  // further values of a list
      for (++j, quoted = false; j < line.size() && (quoted || (line[j] != ';' && line[j] != ':' && line[j] != ',')); ++j)
        if (line[j] == '"') quoted = !quoted;
    }
    i = j;
  }
  return {};
}

// A content line at `pos` as ScanTopLevel needs it: whole (continuations joined into
// `logical`) where its name is one the scan reads the value of, or its head holds more than
// ASCII (the charset of the whole line then decides how the head joins the merged file); else
// only its head, up to and with the colon: a long value is never copied to be passed over.
std::string_view ScanLineAt(const std::string& text, size_t& pos, std::string& logical) {
  logical.assign(LineAt(text, pos));
  bool quoted = false;
  size_t scanned = 0, headEnd = std::string::npos;
  const auto findHeadEnd = [&] {
    for (; scanned < logical.size() && headEnd == std::string::npos; ++scanned) {
      if (logical[scanned] == '"') quoted = !quoted;
      else if (logical[scanned] == ':' && !quoted) headEnd = scanned;
    }
  };
  const auto continued = [&] { return pos < text.size() && (text[pos] == ' ' || text[pos] == '\t'); };
  findHeadEnd();
  while (headEnd == std::string::npos && continued()) {
    logical.append(LineAt(text, pos).substr(1));
    findHeadEnd();
  }
  const std::string_view name = NameOf(logical);
  const bool asciiHead = headEnd != std::string::npos &&
                         std::none_of(logical.begin(), logical.begin() + static_cast<std::ptrdiff_t>(headEnd), [](char c) {
                           return static_cast<unsigned char>(c) >= 0x80 || c == 0x1B;
                         });
  if (asciiHead && !EqualsIgnoreCase(name, "BEGIN") && !EqualsIgnoreCase(name, "END") &&
      !EqualsIgnoreCase(name, "UID") && !EqualsIgnoreCase(name, "TZID")) {
    while (continued()) LineAt(text, pos);
    logical.resize(headEnd + 1);
    return logical;
  }
  while (continued()) logical.append(LineAt(text, pos).substr(1));
  return logical;
}

TopLevel ScanTopLevel(const std::string& components) {
  TopLevel top;
  int depth = 0;
  bool inZone = false;
  size_t zoneBegin = 0;
  std::string tzid;
  size_t pos = 0;
  std::string logical;  // a content line with its folded continuations joined
  std::string utf8;      // such a line as it joins the merged file
  while (pos < components.size()) {
    const size_t lineStart = pos;
    std::string_view line = ScanLineAt(components, pos, logical);
    const std::string_view name = NameOf(line);
    // TZIDs and UIDs are compared as the merged file will hold them, in UTF-8: one name in
    // two charsets is one name there.
    if (std::any_of(line.begin(), line.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80 || c == 0x1B; })) {
      utf8 = ContentLineToUTF8(line);
      line = utf8;
    }
    if (const std::string_view begun = ContentLineMarker(line, "BEGIN"); !begun.empty()) {
      if (depth == 0) {
        inZone = EqualsIgnoreCase(begun, "VTIMEZONE");
        zoneBegin = lineStart;
        tzid.clear();
      }
      ++depth;
    } else if (!ContentLineMarker(line, "END").empty()) {
      if (depth > 0) --depth;
      if (depth == 0 && inZone) top.zones.push_back({zoneBegin, pos, std::string(Trim(tzid))});
      if (depth == 0) inZone = false;
    } else if (depth == 1 && inZone && EqualsIgnoreCase(name, "TZID")) {
      tzid = std::string(ValueOf(line));
    } else if (depth == 1 && !inZone && EqualsIgnoreCase(name, "UID")) {
      top.uids.emplace_back(Trim(ValueOf(line)));
    } else if (!inZone) {
      std::string ref = TzidParameter(line);
      if (!ref.empty() && std::find(top.references.begin(), top.references.end(), ref) == top.references.end())
        top.references.push_back(std::move(ref));
    }
  }
  return top;
}

}  // namespace

bool ICSAssetFolder::StandsApart(IAsset& asset) { return singleFile_ && adding_.item == &asset && adding_.apart; }

std::string ICSAssetFolder::ItemPrefix(IAsset& asset) {
  // A calendar file's item writes its own objects; one made here inside the shared object
  // only its components.
  if (ObjectsOf(asset) || (singleFile_ && !StandsApart(asset))) return {};
  return ICalendarEnvelope().Begin();
}

std::string ICSAssetFolder::ItemSuffix(IAsset& asset) {
  if (ObjectsOf(asset) || (singleFile_ && !StandsApart(asset))) return {};
  return ICalendarEnvelope::End();
}

std::string ICSAssetFolder::SingleFileHeader() { return ICalendarEnvelope::Merged().Begin(); }

std::string ICSAssetFolder::SingleFileFooter() { return ICalendarEnvelope::End(); }

bool ICSAssetFolder::Accepts(IAsset& asset) {
  return tasks_ ? asset.GetAssetType() == kAssetTypeTask && dynamic_cast<ITaskAsset*>(&asset)
                : asset.GetAssetType() == kAssetTypeCalendarEvent && dynamic_cast<ICalendarEventAsset*>(&asset);
}

bool ICSAssetFolder::WriteItem(IAsset& asset, std::ostream& out) {
  if (const std::vector<CalendarObject>* objects = ObjectsOf(asset)) {
    if (singleFile_ && adding_.item == &asset && !adding_.apart && objects->size() == 1) {
      // Inside the shared object: the components, but the zones it holds already.
      const std::string& components = objects->front().components;
      size_t at = 0;
      for (const auto& [begin, end] : adding_.skip) {
        out.write(components.data() + at, static_cast<std::streamsize>(begin - at));
        at = end;
      }
      out.write(components.data() + at, static_cast<std::streamsize>(components.size() - at));
    } else {
      for (const CalendarObject& object : *objects) {
        out << EnvelopeOf(object).Begin();
        out.write(object.components.data(), static_cast<std::streamsize>(object.components.size()));
        out << ICalendarEnvelope::End();
      }
    }
    return static_cast<bool>(out);
  }
  // An item made here is small: its components are rendered first, so that the zones they
  // name stand before them.
  ICalendarTimeZones itemZones;
  ICalendarTimeZones& zones = singleFile_ && !StandsApart(asset) ? fileZones_ : itemZones;
  std::ostringstream components;
  const bool ok = tasks_ ? dynamic_cast<ITaskAsset&>(asset).WriteICSComponents(components, zones)
                         : dynamic_cast<ICalendarEventAsset&>(asset).WriteICSComponents(components, zones);
  if (!ok) return false;
  out << ICalendarEnvelope::TimeZones(zones) << components.view();
  return true;
}

void ICSAssetFolder::Decide(IAsset& asset) {
  adding_ = Shared{};
  adding_.item = &asset;
  // Once objects stand after the shared one, it takes nothing more.
  if (MainObjectClosed()) {
    adding_.apart = true;
    return;
  }
  const std::vector<CalendarObject>* objects = ObjectsOf(asset);
  if (!objects) return;
  // Several objects, another version or calendar properties of the source's own: the
  // source's objects stand after the shared one, as they came. So does a source that needed
  // repairs: what its damage left never reaches the object the sound sources share.
  const auto* file = dynamic_cast<const IFileItem*>(&asset);
  adding_.apart = objects->size() != 1 || !(objects->front().version.empty() || objects->front().version == "2.0") ||
                  !OnlySharedProperties(objects->front().properties) || (file && !file->GetRepairs().empty());
  if (adding_.apart) return;
  TopLevel top = ScanTopLevel(objects->front().components);
  const std::string& components = objects->front().components;
  // A zone the source only refers to is read from the zone database, or from the block of the
  // object it stands in: a block another source brought would move its events. And a source's
  // block of a TZID that others there only refer to would move theirs.
  auto defines = [&top](const std::string& id) {
    return std::any_of(top.zones.begin(), top.zones.end(), [&id](const TopLevel::Zone& z) { return z.tzid == id; });
  };
  // The shared object's zones name such a TZID with an empty block: a block of that TZID is
  // then one with other rules (it stands apart, and a zone made here gets another TZID).
  for (const std::string& ref : top.references) {
    if (defines(ref)) continue;
    switch (fileZones_.Find(ref, {})) {
      case ICalendarTimeZones::Match::Other: adding_.apart = true; break;
      case ICalendarTimeZones::Match::None: adding_.references.push_back(ref); break;
      case ICalendarTimeZones::Match::Same: break;  // referred to there as well
    }
  }
  for (TopLevel::Zone& zone : top.zones) {
    if (adding_.apart) break;
    std::string block = components.substr(zone.begin, zone.end - zone.begin);
    switch (fileZones_.Find(zone.tzid, block)) {
      case ICalendarTimeZones::Match::Same:
        adding_.skip.emplace_back(zone.begin, zone.end);  // the shared object holds it already
        break;
      case ICalendarTimeZones::Match::Other:
        adding_.apart = true;  // one TZID, other rules: never two in one object
        break;
      case ICalendarTimeZones::Match::None:
        adding_.zones.emplace_back(std::move(zone.tzid), std::move(block));
        break;
    }
    if (adding_.apart) break;
  }
  for (const std::string& uid : top.uids) {
    if (adding_.apart) break;
    if (fileUids_.count(uid) > 0) adding_.apart = true;  // another source's event of that UID is there
  }
  if (adding_.apart) {
    adding_.skip.clear();
    adding_.zones.clear();
    adding_.references.clear();
  } else {
    adding_.uids = std::move(top.uids);
  }
}

AssetWriteResult ICSAssetFolder::AddAsset(const std::shared_ptr<IAsset>& asset, const PresenterPtr& presenter,
                                          const LoggerPtr& logger, const CancelablePtr& cancelable,
                                          const std::string& itemId) {
  if (singleFile_ && asset) Decide(*asset);
  AssetWriteResult result = FileTreeAssetFolder::AddAsset(asset, presenter, logger, cancelable, itemId);
  if (singleFile_ && (result.code == AssetWritten || result.code == AssetWrittenWithWarning)) {
    fileZones_.MarkWritten();
    if (!adding_.apart) {
      for (const auto& [tzid, block] : adding_.zones) fileZones_.AddWritten(tzid, block);
      fileUids_.insert(adding_.uids.begin(), adding_.uids.end());
      for (const std::string& ref : adding_.references) fileZones_.AddWritten(ref, {});
    }
  }
  adding_ = Shared{};
  return result;
}

}  // namespace CorvaneMIMEEngineCommon
