// Writing and reading dumps: the describing first line, the list, JSON
// Lines and CSV forms of a record, duplicate IDs.
#include "dump.h"

#include <algorithm>
#include <map>

#include "session.h"
#include "text.h"

namespace tavotool {

namespace {

// Turns records into dump lines and whole dumps back into records, as a plain list, JSON Lines or
// CSV. The writer sends each header, column row or record straight to its stream and leaves their
// order to the caller. Reading is one pass over the input: the format is settled by the argument,
// the header or the first data line, each entry is parsed into a record, and repeated IDs are
// looked for once everything is in. Bad input leaves through an error with the input's name and
// line number, so the field helpers have no failure value to check.
constexpr uint32_t kDumpVersion = 1;
constexpr std::string_view kListMark = "# tavo-dump ";

// "checksum,scramble": a flag list without blanks, as --flags takes it.
std::string FlagWord(uint32_t flags) {
  std::string s = FlagNames(flags);
  // ParseListHeader cuts the header at blanks, so "checksum, scramble" would fall into two words
  // and lose its second flag. Only the blank after a comma is erased.
  for (size_t at; (at = s.find(", ")) != std::string::npos;) s.erase(at + 1, 1);
  return s;
}

// CSV dumps open with this same line; its format field is what later tells ParseDump how to read
// the rows.
std::string ListHeader(const DumpHeader& h, Format f) {
  char buf[256];
  std::snprintf(buf, sizeof buf,
                "# tavo-dump %u format=%s data-size=%u db-id=%u flags=%s clusters=%u "
                "max-size=%llu",
                h.version, FormatName(f), h.dataSize, h.dbId, FlagWord(h.flags).c_str(), h.clusters,
                static_cast<unsigned long long>(h.maxSize));
  return buf;
}

struct LineError {
  std::string name;
  size_t line;
  // Being noreturn lets callers use an optional right after a failed check, as HeaderNumber does
  // with *v, so InputFail must not come back.
  [[noreturn]] void operator()(const std::string& why) const {
    InputFail(name + ":" + std::to_string(line) + ": " + why);
  }
};

uint32_t HeaderNumber(const LineError& fail, const std::string& field, std::string_view value) {
  auto v = ParseU32(value);
  if (!v) fail("dump header: bad " + field + " '" + std::string(value) + "'");
  return *v;
}

// Takes 64 bits so that ParseJsonHeader can check the number before narrowing it: 4294967297 cut
// to 32 bits would be 1 and pass.
void CheckVersion(const LineError& fail, uint64_t version) {
  if (version == 0 || version > kDumpVersion)
    fail("dump format version " + std::to_string(version) + " is not one this tool reads (" +
         std::to_string(kDumpVersion) + ")");
}

// "# tavo-dump 1 format=list data-size=16 ..." -> header and format.
DumpHeader ParseListHeader(const LineError& fail, std::string_view line, Format* format) {
  // The caller has matched kListMark already, so the substr below stays inside the line. The
  // version is the one field known by its position; the rest are key=value words in free order.
  std::vector<std::string> words;
  std::string why;
  SplitWords(line.substr(kListMark.size()), &words, &why);
  DumpHeader h;
  if (words.empty()) fail("dump header without a version");
  auto version = ParseU32(words[0]);
  if (!version) fail("dump header: bad version '" + words[0] + "'");
  CheckVersion(fail, *version);
  h.version = *version;
  // A data size of 0 is a legal value and also the default, so a missing field has to be tracked
  // apart from the number.
  bool sawSize = false;
  for (size_t i = 1; i < words.size(); ++i) {
    const size_t eq = words[i].find('=');
    if (eq == std::string::npos) continue;
    const std::string key = words[i].substr(0, eq);
    const std::string value = words[i].substr(eq + 1);
    if (key == "format") {
      // *format is written only when the field is present; otherwise the caller's preset stays.
      auto f = ParseFormat(value);
      if (!f) fail("dump header: unknown format '" + value + "'");
      *format = *f;
    } else if (key == "data-size") {
      h.dataSize = HeaderNumber(fail, key, value);
      sawSize = true;
    } else if (key == "db-id") {
      h.dbId = HeaderNumber(fail, key, value);
    } else if (key == "clusters") {
      h.clusters = HeaderNumber(fail, key, value);
    } else if (key == "max-size") {
      // ParseId is used for its 64-bit range; HeaderNumber would refuse a max-size that does not
      // fit 32 bits.
      auto v = ParseId(value);
      if (!v) fail("dump header: bad max-size '" + value + "'");
      h.maxSize = *v;
    } else if (key == "flags") {
      std::string flagWhy;
      auto f = ParseFlags(value, &flagWhy);
      if (!f) fail("dump header: " + flagWhy);
      h.flags = *f;
    }  // fields of later versions are skipped
  }
  if (!sawSize) fail("dump header without data-size");
  return h;
}

DumpHeader ParseJsonHeader(const LineError& fail, const Json& j) {
  DumpHeader h;
  // at() throws out_of_range for a missing field, while value() falls back to its default but
  // still throws on a wrong type. out_of_range derives from Json::exception, so it must be caught
  // first or its own message would never be seen.
  try {
    const uint64_t version = j.at("tavo_dump").get<uint64_t>();
    CheckVersion(fail, version);
    h.version = static_cast<uint32_t>(version);
    h.dataSize = j.at("data_size").get<uint32_t>();
    h.dbId = j.value("db_id", 0u);
    h.clusters = j.value("clusters", 1u);
    h.maxSize = j.value("max_size", uint64_t{0});
    std::string why;
    auto flags = ParseFlags(j.value("flags", std::string("none")), &why);
    if (!flags) fail("dump header: " + why);
    h.flags = *flags;
  } catch (const Json::out_of_range&) {
    fail("dump header: \"tavo_dump\" and \"data_size\" are required");
  } catch (const Json::exception&) {
    fail(
        "dump header: tavo_dump, data_size, db_id, clusters and max_size are unsigned numbers, "
        "flags a string");
  }
  return h;
}

std::vector<uint8_t> HexField(const LineError& fail, std::string_view hex) {
  std::vector<uint8_t> data;
  std::string why;
  if (!ParseHex(hex, &data, &why)) fail("bad data: " + why);
  return data;
}

uint64_t IdField(const LineError& fail, std::string_view text, bool key) {
  // In key mode any text is accepted, even one that looks like a number: "12" is hashed, not read
  // as twelve.
  if (key) return KeyId(text);
  auto id = ParseId(text);
  if (!id) fail("bad ID '" + std::string(text) + "' (decimal or 0x hex, 64-bit)");
  return *id;
}

// The parser's complaint in plain words: where, and what was expected.
// Its message reads "[json.exception.parse_error.101] parse error at line
// 1, column 24: syntax error while parsing object - unexpected end of
// input; expected '}'".
std::string JsonParseError(const Json::parse_error& e, std::string_view line) {
  std::string what = e.what();
  // The search for ": " starts at the word "column", which skips the position part. The sample
  // above comes out as "while parsing object: unexpected end of input; expected '}'". Should the
  // library's wording lack these marks, the detail stays empty and a general text is used.
  const size_t colon = what.find(": ", what.find("column"));
  std::string detail = colon == std::string::npos ? "" : what.substr(colon + 2);
  // 13 is the length of "syntax error " with its blank.
  if (detail.starts_with("syntax error ")) detail.erase(0, 13);
  if (const size_t dash = detail.find(" - "); dash != std::string::npos)
    detail.replace(dash, 3, ": ");
  // An error at the end of the text may be placed beyond it, so the column is capped at one past
  // the last character: 24 for a line of 23.
  const size_t column = std::min<size_t>(e.byte, line.size() + 1);
  return "column " + std::to_string(column) + ", " +
         (detail.empty() ? std::string("unexpected text") : detail);
}

// ParseDump also uses this to tell CSV from a list, so a single unknown name rejects the row.
// "id,data" passes, "data,text" fails for want of an ID, and "id,note" fails at "note".
bool IsColumnRow(const std::vector<std::string>& fields) {
  bool hasId = false;
  for (const std::string& f : fields) {
    if (f == "id" || f == "key")
      hasId = true;
    else if (f != "data" && f != "text")
      return false;
  }
  return hasId;
}

}  // namespace

std::optional<Format> ParseFormat(std::string_view text) {
  if (text == "list") return Format::kList;
  if (text == "jsonl" || text == "json") return Format::kJsonl;
  if (text == "csv") return Format::kCsv;
  return std::nullopt;
}

const char* FormatName(Format f) {
  switch (f) {
    case Format::kJsonl:
      return "jsonl";
    case Format::kCsv:
      return "csv";
    case Format::kList:
      break;
  }
  return "list";
}

void DumpWriter::Header(const DumpHeader& h) {
  std::string line;
  if (format_ == Format::kJsonl) {
    Json j;
    j["tavo_dump"] = h.version;
    j["format"] = "jsonl";
    j["data_size"] = h.dataSize;
    j["db_id"] = h.dbId;
    j["flags"] = FlagWord(h.flags);
    j["clusters"] = h.clusters;
    j["max_size"] = h.maxSize;
    line = JsonLine(j);
  } else {
    line = ListHeader(h, format_);
  }
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), out_);
}

void DumpWriter::Columns() {
  if (format_ == Format::kCsv) std::fputs(text_ ? "id,data,text\n" : "id,data\n", out_);
}

void DumpWriter::Record(uint64_t id, std::span<const uint8_t> data) {
  std::string line;
  switch (format_) {
    case Format::kList:
      line = RecordLine(id, data);
      break;
    case Format::kJsonl:
      line = RecordJson(id, data, text_);
      break;
    case Format::kCsv: {
      line = IdText(id) + ",";
      // With text_ on, a row has three fields either way: "ID,,text" when TextOf yields a text,
      // "ID,hex," when it does not. ParseDump relies on this, as it demands as many fields as
      // there are columns and takes the one that is filled.
      std::optional<std::string> t = text_ ? TextOf(data) : std::nullopt;
      if (t)
        line += "," + CsvField(*t);
      else
        line += Hex(data) + (text_ ? "," : "");
      break;
    }
  }
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), out_);
}

DumpInput ParseDump(std::string_view input, std::optional<Format> format, const std::string& name,
                    bool keys, bool lastWins) {
  DumpInput dump;
  if (input.starts_with("\xEF\xBB\xBF")) input.remove_prefix(3);  // a UTF-8 byte order mark
  // One more than the line breaks, for a last line that has none. Blank lines and comments only
  // make this an overestimate.
  dump.records.reserve(static_cast<size_t>(std::count(input.begin(), input.end(), '\n')) + 1);
  std::vector<std::string> columns;  // CSV, once its column row is read
  bool first = true;
  size_t lineNo = 0;
  // Duplicate IDs are found after the parse, by sorting: a hash set of a
  // million IDs costs more than the whole import otherwise does.
  auto add = [&](const LineError& fail, uint64_t id, std::vector<uint8_t> data, bool text) {
    dump.records.push_back({fail.line, id, std::move(data), text});
  };

  for (size_t pos = 0; pos < input.size();) {
    // Kept because the CSV branch may have to cut a longer record out of the input, starting from
    // this line.
    const size_t lineStart = pos;
    const size_t nl = input.find('\n', pos);
    std::string_view line = input.substr(pos, nl == std::string_view::npos ? input.npos : nl - pos);
    pos = nl == std::string_view::npos ? input.size() : nl + 1;
    // 'fail' copies the number now, so errors name the line a record starts on even when a CSV
    // record moves lineNo further.
    const LineError fail{name, ++lineNo};
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    if (line.empty()) continue;
    // Blank lines do not use up the first place, but a comment line does: a dump header that
    // follows a comment is refused.
    const bool wasFirst = std::exchange(first, false);

    if (line.starts_with(kListMark)) {
      if (!wasFirst) fail("a dump header line belongs on the first line");
      // A format passed by the caller wins. The header's own is still parsed, so an unknown name
      // fails, but it counts only when none was passed.
      Format f = format.value_or(Format::kList);
      dump.header = ParseListHeader(fail, line, &f);
      if (!format) format = f;
      continue;
    }
    if (line.front() == '#') continue;
    if (!format) {
      std::vector<std::string> fields;
      std::string why;
      // Guessed once, on the first line that is neither blank, a comment nor a list header, and
      // then kept for the rest of the input. Later lines of another form are errors, not a change
      // of format.
      format = line.front() == '{'                                        ? Format::kJsonl
               : ParseCsvLine(line, &fields, &why) && IsColumnRow(fields) ? Format::kCsv
                                                                          : Format::kList;
    }
    dump.format = *format;

    if (*format == Format::kJsonl) {
      Json j;
      try {
        j = Json::parse(line);
      } catch (const Json::parse_error& e) {
        fail("not valid JSON: " + JsonParseError(e, line));
      }
      if (!j.is_object()) fail("not a JSON object");
      if (j.contains("tavo_dump")) {
        if (!wasFirst) fail("a dump header line belongs on the first line");
        dump.header = ParseJsonHeader(fail, j);
        continue;
      }
      uint64_t id = 0;
      // A "key" outranks an "id" on the same line, and that "id" is then not looked at.
      if (j.contains("key")) {
        if (!j["key"].is_string()) fail("\"key\" is not a string");
        id = KeyId(j["key"].get<std::string>());
      } else if (j.contains("id")) {
        const Json& v = j["id"];
        // Negative and fractional numbers are not unsigned to the JSON library, so -5 and 1.5 end
        // in the error below.
        if (v.is_number_unsigned())
          id = v.get<uint64_t>();
        else if (v.is_string())
          id = IdField(fail, v.get<std::string>(), keys);
        else
          fail("\"id\" is neither a string nor an unsigned number");
      } else {
        fail("no \"id\" or \"key\"");
      }
      if (j.contains("text") && j.contains("data"))
        fail("both \"data\" and \"text\" are given; a record takes one of them");
      if (j.contains("text")) {
        if (!j["text"].is_string()) fail("\"text\" is not a string");
        const std::string t = j["text"].get<std::string>();
        add(fail, id, std::vector<uint8_t>(t.begin(), t.end()), true);
      } else if (j.contains("data")) {
        if (!j["data"].is_string()) fail("\"data\" is not a string");
        add(fail, id, HexField(fail, j["data"].get<std::string>()), false);
      } else {
        add(fail, id, {}, false);
      }
      continue;
    }

    if (*format == Format::kCsv) {
      std::vector<std::string> fields;
      std::string why;
      // A quoted field may hold line breaks (RFC 4180): the record goes on
      // over the next lines until its quotes close.
      // The record is then the input from its first line's start (blanks
      // before it skipped) to the end of the line where the quotes close,
      // without that line's CR; breaks inside stay as they are.
      std::string_view record;
      // 'line' still points into 'input', so the pointer difference counts the blanks trimmed in
      // front: a line that starts at 100 and now points to 102 gives 2.
      const size_t lead = static_cast<size_t>(line.data() - input.data()) - lineStart;
      while (!ParseCsvLine(line, &fields, &why)) {
        // Only this one complaint means that more lines may help, and it is matched word for word,
        // so the text must stay the same as ParseCsvLine's. With no input left, it is a real
        // error.
        if (why != "unterminated quoted field" || pos >= input.size()) fail(why);
        const size_t next = input.find('\n', pos);
        pos = next == std::string_view::npos ? input.size() : next + 1;
        ++lineNo;
        // Cut afresh from the input rather than appended to 'line', which has lost trailing blanks
        // that may belong inside the quoted field.
        record = input.substr(lineStart + lead, pos - lineStart - lead);
        if (record.ends_with('\n')) record.remove_suffix(1);
        if (record.ends_with('\r')) record.remove_suffix(1);
        line = record;
      }
      if (columns.empty()) {
        if (!IsColumnRow(fields))
          fail("the first CSV row names the columns: id (or key), data and/or text");
        columns = fields;
        continue;
      }
      // Equal counts make columns[i] valid for each field. As IsColumnRow demanded an id or key
      // column, they also ensure that 'id' is set before it is dereferenced below.
      if (fields.size() != columns.size())
        fail(std::to_string(fields.size()) + " fields; the column row has " +
             std::to_string(columns.size()));
      // A row gives its data in hex, or else as text (an empty text is a
      // payload of zeros); with neither column, the payload is empty.
      std::optional<uint64_t> id;
      std::optional<std::vector<uint8_t>> hex;
      std::optional<std::string> text;
      for (size_t i = 0; i < fields.size(); ++i) {
        if (columns[i] == "id") id = IdField(fail, fields[i], keys);
        if (columns[i] == "key") id = KeyId(fields[i]);
        // An empty data field leaves 'hex' unset, so "7,,abc" under id,data,text is read as text,
        // while 'text' is set whenever its column exists.
        if (columns[i] == "data" && !fields[i].empty()) hex = HexField(fail, fields[i]);
        if (columns[i] == "text") text = fields[i];
      }
      if (hex && text && !text->empty())
        fail("both data and text are given; a record takes one of them");
      // Under id,data,text the row "7,," becomes a text record without bytes; under id,data the
      // row "7," becomes a hex record without bytes.
      if (hex || !text)
        add(fail, *id, hex.value_or(std::vector<uint8_t>{}), false);
      else
        add(fail, *id, std::vector<uint8_t>(text->begin(), text->end()), true);
      continue;
    }

    // The list format: ID, blanks, hex data (none for a zero-size payload).
    size_t gap = 0;
    while (gap < line.size() && line[gap] != ' ' && line[gap] != '\t') ++gap;
    std::string_view idText = line.substr(0, gap);
    std::string_view rest = line.substr(gap);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    // Blanks at both ends are gone by now, so any blank left means a third word: "5 ab cd" is
    // refused, while "5" alone has empty data.
    if (rest.find_first_of(" \t") != std::string_view::npos) fail("more than an ID and its data");
    const uint64_t id = IdField(fail, idText, keys);
    add(fail, id, HexField(fail, rest), false);
  }

  std::vector<std::pair<uint64_t, uint32_t>> order(dump.records.size());
  // Pairing the ID with the record's index makes the sort put equal IDs side by side and, among
  // them, in input order.
  for (size_t i = 0; i < order.size(); ++i) order[i] = {dump.records[i].id, uint32_t(i)};
  std::sort(order.begin(), order.end());
  // Without --last-wins: the first line, in input order, that repeats an ID.
  std::optional<std::pair<size_t, size_t>> clash;  // (index of the repeat, of the first)
  std::vector<bool> dropped;
  // Neighbours with the same ID are a repeat. With one ID at indexes 0 and 7 and another at 3 and
  // 5, the clash kept is 5 against 3, since 5 is the smallest index that repeats anything.
  for (size_t i = 1; i < order.size(); ++i) {
    if (order[i].first != order[i - 1].first) continue;
    if (lastWins) {
      dropped.resize(order.size());
      // Marks the earlier of two neighbours, so of indexes 2, 5 and 9 with one ID, 2 and 5 are
      // marked and 9 is not.
      dropped[order[i - 1].second] = true;
    } else if (!clash || order[i].second < clash->first) {
      size_t firstOfId = i - 1;
      while (firstOfId > 0 && order[firstOfId - 1].first == order[i].first) --firstOfId;
      clash = {order[i].second, order[firstOfId].second};
    }
  }
  if (clash) {
    const DumpRecord& repeat = dump.records[clash->first];
    LineError{name, repeat.line}("ID " + IdText(repeat.id) + " is also on line " +
                                 std::to_string(dump.records[clash->second].line) +
                                 " (--last-wins keeps the last)");
  }
  if (!dropped.empty()) {
    size_t kept = 0;
    for (size_t i = 0; i < dump.records.size(); ++i)
      if (!dropped[i]) dump.records[kept++] = std::move(dump.records[i]);
    dump.records.resize(kept);
  }
  return dump;
}

}  // namespace tavotool
