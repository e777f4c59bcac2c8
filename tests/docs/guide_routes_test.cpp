// The guide names what the service takes: every route of the route table is a row of the guide's
// route tables with its verb, every member of a route's request descriptor is named in the route's
// section, and no member table names a member the route does not take. The files the guide shows
// whole are the repository's files as they stand.
#include "service/request_binder.h"
#include "service/request_descriptors.h"
#include "service/routes.h"
#include "tests/docs/guide_text.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace {

const char* verb_text(route_verb verb) { return verb == ROUTE_GET ? "GET" : "POST"; }

// The descriptors bound inside another one's members, with the route whose section documents them.
const std::map<std::string, std::string> k_nested = {
    {"stamping", "output/create"},
    {"acquirepdf", "acquire/file"},
    {"rangedata", "twain/capabilities/set"},
    {"enumdata", "twain/capabilities/set"},
};

// The rows of the route tables: a route in backticks, then its verb.
std::map<std::string, std::string> documented_routes(const std::string& guide) {
  std::map<std::string, std::string> routes;
  for (const auto& row : table_rows(guide)) {
    if (row.size() < 2 || (row[1] != "GET" && row[1] != "POST")) continue;
    std::vector<std::string> names = backticked(row[0]);
    if (names.size() == 1 && "`" + names[0] + "`" == row[0]) routes[names[0]] = row[1];
  }
  return routes;
}

// The level-4 sections of the routes, by each route their heading names.
std::map<std::string, const guide_section*> route_sections(const std::vector<guide_section>& all) {
  std::map<std::string, const guide_section*> by_route;
  for (const guide_section& section : all) {
    if (section.level != 4) continue;
    for (const std::string& name : backticked(section.heading))
      if (find_route_by_path(name.c_str()) != nullptr) by_route.emplace(name, &section);
  }
  return by_route;
}

std::set<std::string> member_names(const request_descriptor* descriptor) {
  std::set<std::string> names;
  for (int i = 0; descriptor != nullptr && i < descriptor->member_count; ++i)
    names.insert(descriptor->members[i].name);
  return names;
}

class Guide : public ::testing::Test {
 protected:
  std::string guide = read_text_file(guide_path());
};

TEST_F(Guide, EveryRouteIsARowOfTheRouteTablesWithItsVerb) {
  ASSERT_FALSE(guide.empty()) << guide_path();
  std::map<std::string, std::string> documented = documented_routes(guide);
  for (int i = 0; i < ROUTE_COUNT; ++i) {
    const route_entry& route = route_table()[i];
    auto found = documented.find(route.path);
    if (found == documented.end()) {
      ADD_FAILURE() << "the route " << route.path << " is in no route table of " << guide_path();
      continue;
    }
    EXPECT_EQ(found->second, verb_text(route.verb)) << route.path;
  }
  // And the tables name no route the service does not have.
  for (const auto& [path, verb] : documented)
    EXPECT_NE(find_route_by_path(path.c_str()), nullptr) << "the guide names a route " << path;
}

TEST_F(Guide, EveryRouteHasASectionOfItsOwn) {
  std::vector<guide_section> all = sections(guide);
  std::map<std::string, const guide_section*> by_route = route_sections(all);
  for (int i = 0; i < ROUTE_COUNT; ++i)
    EXPECT_EQ(by_route.count(route_table()[i].path), 1u)
        << "no section heading names the route " << route_table()[i].path;
}

TEST_F(Guide, EveryRequestMemberIsNamedInItsRoutesSection) {
  std::vector<guide_section> all = sections(guide);
  std::map<std::string, const guide_section*> by_route = route_sections(all);
  int count = 0;
  const request_descriptor* table = request_descriptor_table(&count);
  ASSERT_GT(count, 0);
  for (int d = 0; d < count; ++d) {
    const request_descriptor& descriptor = table[d];
    auto nested = k_nested.find(descriptor.name);
    std::string route = nested != k_nested.end() ? nested->second : descriptor.name;
    auto section = by_route.find(route);
    if (section == by_route.end()) {
      ADD_FAILURE() << "no section for the members of " << descriptor.name;
      continue;
    }
    std::vector<std::string> named = backticked(section->second->text);
    std::set<std::string> names(named.begin(), named.end());
    for (int m = 0; m < descriptor.member_count; ++m) {
      const char* member = descriptor.members[m].name;
      // "appref" is said once for every route.
      if (std::string(member) == "appref") continue;
      EXPECT_EQ(names.count(member), 1u)
          << "the section of " << route << " does not name the member " << member << " of "
          << descriptor.name;
    }
  }
}

TEST_F(Guide, MemberTablesNameOnlyMembersTheRouteTakes) {
  std::vector<guide_section> all = sections(guide);
  for (const auto& [route, section] : route_sections(all)) {
    std::set<std::string> allowed;
    for (const std::string& name : backticked(section->heading)) {
      for (const std::string& member : member_names(find_request_descriptor(name.c_str())))
        allowed.insert(member);
      for (const auto& [inner, owner] : k_nested)
        if (owner == name)
          for (const std::string& member : member_names(find_request_descriptor(inner.c_str())))
            allowed.insert(member);
    }
    bool member_table = false;
    for (const auto& row : table_rows(section->text)) {
      if (row.empty()) continue;
      if (row[0] == "member" || row[0] == "value" || row[0] == "operation" || row[0] == "route") {
        member_table = row[0] == "member";
        continue;
      }
      if (!member_table) continue;
      for (const std::string& name : backticked(row[0]))
        EXPECT_EQ(allowed.count(name), 1u)
            << "the section of " << route << " lists " << name << ", which it does not take";
    }
  }
}

TEST_F(Guide, TheFilesItShowsAreTheRepositorysFiles) {
  const std::string prefix = "<!-- file: ";
  int shown = 0;
  for (const guide_block& block : fenced_blocks(guide)) {
    if (block.marker.rfind(prefix, 0) != 0) continue;
    std::string path = block.marker.substr(prefix.size());
    path = path.substr(0, path.find(' '));
    std::string file = read_text_file(std::string(QUILL_DOCS_DIR) + "/../" + path);
    ASSERT_FALSE(file.empty()) << path << " (shown at line " << block.line << ")";
    EXPECT_EQ(block.text, file) << "the guide's copy of " << path << " at line " << block.line
                                << " differs from the file";
    ++shown;
  }
  EXPECT_EQ(shown, 3) << "the example page, its script and the example scanners";
}

}  // namespace
