/*
 * Checks the location database from the outside, by loading small range files and comparing
 * counts, locations and exact error messages. Most tests parse text in memory; those concerned
 * with paths, permissions or gzip files write into a temporary directory owned by a fixture.
 * Inputs are chosen so that a result has one explanation, for example by covering reserved
 * addresses with ranges so that only the reserved check can hide them. Messages are compared in
 * full, so rewording an error in the parser means changing the expectations here too.
 */
#include "src/central/iploc/iploc.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "src/base/testing/matchers.hpp"

namespace brimoth::iploc {
namespace {

namespace fs = std::filesystem;

// Compresses in a single deflate call, which works only if the output buffer is large enough from
// the start; hence deflateBound plus some spare room. Adding 16 to the window bits asks zlib for a
// gzip wrapper instead of a zlib one.
std::string Gzip(std::string_view data) {
  z_stream zs{};
  EXPECT_EQ(
      deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY),
      Z_OK);
  std::string out(deflateBound(&zs, data.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  // Cuts the buffer to the bytes written. Leftover zero bytes would otherwise follow the gzip
  // member.
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

Result<DB> Parse(std::string_view text) {
  std::istringstream in{std::string(text)};
  return ParseReader(in);
}

// The message of a parse that must fail.
std::string ParseError(std::string_view text) {
  auto db = Parse(text);
  // This marker matches no expected message, so an unexpected success shows up as a failed
  // comparison.
  if (db) return "<parsed>";
  return db.error().Message();
}

class IplocFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/iploc_test_XXXXXX";
    // mkdtemp replaces the X characters in place, which is why the template is a writable array.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    // Both cleanup calls take an error code, so a failure during teardown does not throw.
    fs::permissions(dir_, fs::perms::owner_all, ec);
    fs::remove_all(dir_, ec);
  }
  std::string Write(const std::string& name, std::string_view data) {
    std::string path = (dir_ / name).string();
    // The temporary stream closes at the end of this statement, so the data is on file before the
    // path is returned.
    std::ofstream(path, std::ios::binary) << data;
    return path;
  }
  fs::path dir_;
};

// One sample covering a CRLF header, a comment, a blank line, padded fields, a quoted comma,
// doubled quotes, a line break inside quotes, an IPv4-mapped start address and a five-column
// record whose code is not two letters.
constexpr std::string_view kSample =
    "start_ip,end_ip,country_code,country,region,city\r\n"
    "# a comment\n"
    "\n"
    "1.0.0.0,1.0.0.255,AU,Australia,Queensland,Brisbane\n"
    "  8.8.8.0 , 8.8.8.255 , US, \"United States, of America\",California,\"Mountain "
    "\"\"View\"\"\"\n"
    "2001:200::,2001:200:ffff:ffff:ffff:ffff:ffff:ffff,JP,Japan,Tokyo,\"To\nkyo\"\n"
    "::ffff:5.5.5.0,5.5.5.9,DE,Germany\n"
    "2a00::,2a00::ff,X,Nowhere,Town\n";

TEST_F(IplocFiles, GzipAndPlainGiveTheSameTables) {
  auto plain = LoadFile(Write("db.csv", kSample));
  auto packed = LoadFile(Write("db.csv.gz", Gzip(kSample)));
  // Two gzip members one after the other read as one text.
  std::string half = std::string(kSample.substr(0, 120));
  auto multi = LoadFile(Write("multi.gz", Gzip(half) + Gzip(kSample.substr(120))));
  ASSERT_THAT(plain, IsOk());
  ASSERT_THAT(packed, IsOk());
  ASSERT_THAT(multi, IsOk());
  for (const DB* db : {&*plain, &*packed, &*multi}) {
    EXPECT_EQ(db->IPv4Count(), 3u);
    EXPECT_EQ(db->IPv6Count(), 2u);
  }
  const auto ctx = Context::Background();
  // The last two addresses lie outside the ranges, 2a00::100 by just one, so misses are compared
  // as well as hits.
  for (std::string_view ip :
       {"1.0.0.7", "8.8.8.8", "2001:200::1", "5.5.5.5", "2a00::1", "9.9.9.9", "2a00::100"}) {
    auto a = plain->Lookup(ctx, ip), b = packed->Lookup(ctx, ip), c = multi->Lookup(ctx, ip);
    ASSERT_TRUE(a && b && c) << ip;
    EXPECT_EQ(a->found, b->found) << ip;
    EXPECT_EQ(a->found, c->found) << ip;
    EXPECT_EQ(*a->location, *b->location) << ip;
    EXPECT_EQ(*a->location, *c->location) << ip;
  }
  BRIMOTH_ASSERT_OK_AND_ASSIGN(auto us, plain->Lookup(ctx, "8.8.8.8"));
  EXPECT_EQ(us.location->Country, "United States, of America");
  EXPECT_EQ(us.location->City, "Mountain \"View\"");
  BRIMOTH_ASSERT_OK_AND_ASSIGN(auto jp, plain->Lookup(ctx, "2001:200:1234::"));
  EXPECT_EQ(jp.location->City, "To\nkyo");
  // The address is given in mapped form and is the last one in its range. The record has four
  // columns and thus no city, so the text is the country alone.
  BRIMOTH_ASSERT_OK_AND_ASSIGN(auto de, plain->Lookup(ctx, "::ffff:5.5.5.9"));
  ASSERT_TRUE(de.found);
  EXPECT_EQ(de.location->String(), "Germany");
}

TEST(IplocColumns, CountryAndCityByFieldCount) {
  struct Case {
    std::string_view record;
    std::string country, city;
  };
  // Four columns give no city, five depend on the length of the trimmed code, and six or more use
  // fixed positions and ignore extras. The padded " AU " case shows that trimming happens before
  // the length is measured.
  const Case cases[] = {
      {"1.0.0.0,1.0.0.255,AU,Australia", "Australia", ""},
      {"1.0.0.0,1.0.0.255,AU,Australia,Queensland,Brisbane", "Australia", "Brisbane"},
      {"1.0.0.0,1.0.0.255,AU,Queensland,Brisbane", "AU", "Brisbane"},
      {"1.0.0.0,1.0.0.255,X,Australia,Brisbane", "Australia", "Brisbane"},
      {"1.0.0.0,1.0.0.255, AU ,Queensland, Brisbane ", "AU", "Brisbane"},
      {"1.0.0.0,1.0.0.255,AU,Australia,Queensland,Brisbane,extra,more", "Australia", "Brisbane"},
  };
  for (const auto& c : cases) {
    auto db = Parse(c.record);
    ASSERT_THAT(db, IsOk()) << c.record;
    auto r = db->Lookup(Context::Background(), "1.0.0.1");
    ASSERT_TRUE(r && r->found) << c.record;
    EXPECT_EQ(r->location->Country, c.country) << c.record;
    EXPECT_EQ(r->location->City, c.city) << c.record;
  }
}

TEST(IplocColumns, LocationsThatShareBytesStayApart) {
  // ("a\0b", "") and ("a", "b\0") hold the same bytes in the same order.
  using namespace std::string_literals;
  // The s suffix keeps the embedded zero bytes; a plain literal converted to a string would end at
  // the first one. The second record has six columns so that its city can be "b" followed by a
  // zero byte.
  auto db = Parse("1.0.0.0,1.0.0.255,XX,a\0b\n2.0.0.0,2.0.0.255,XX,a,r,b\0\n"s);
  ASSERT_THAT(db, IsOk());
  auto first = db->Lookup(Context::Background(), "1.0.0.1");
  auto second = db->Lookup(Context::Background(), "2.0.0.1");
  ASSERT_TRUE(first && first->found && second && second->found);
  EXPECT_EQ(*first->location, (Location{"a\0b"s, ""}));
  EXPECT_EQ(*second->location, (Location{"a", "b\0"s}));
}

TEST(IplocErrors, FormatErrorsNameTheRecord) {
  struct Case {
    std::string text;
    std::string want;
  };
  const std::string p = "iploc: invalid database format: ";
  const std::string gz_ok = Gzip("1.0.0.0,1.0.0.255,AU,Australia\n2.0.0.0,2.0.0.255,AU,Au\n");
  std::string damaged = gz_ok;
  damaged[damaged.size() - 6] ^= 0x55;  // inside the CRC
  std::string bad_method = gz_ok;
  // The third header byte names the compression method, and gzip uses 8 for deflate.
  bad_method[2] = 9;
  const Case cases[] = {
      {"# c\nstart_ip,end_ip,country_code,country\n1.0.0.0,1.0.0.1,AU,Au\n",
       p + "line 2: invalid start ip \"start_ip\": ip: invalid address: neither IPv4 nor IPv6"},
      {"1.0.0.0,1.0.0.255,AU\n", p + "line 1: too few columns (3)"},
      {"h\n1.0.0.0,1.0.0.300,AU,Au\n",
       p + "line 2: invalid end ip \"1.0.0.300\": ip: invalid address: IPv4 field value above 255"},
      {"1.2.3.0,::1,AU,Au\n", p + "line 1: IP version mismatch (start=1.2.3.0, end=::1)"},
      {"::ffff:1.2.3.9,1.2.3.0,AU,Au\n",
       p + "line 1: start IP (1.2.3.9) greater than end IP (1.2.3.0)"},
      {"2001:db8::2,2001:db8::1,AU,Au\n",
       p + "line 1: start IP (2001:db8::2) greater than end IP (2001:db8::1)"},
      {"1.0.0.0,1.0.0.255,AU,Au\n1.0.0.0 ,1.0.0.9,AU,a\"b\n",
       p + "line 2: csv: physical line 2, column 22: quote inside an unquoted field"},
      {"1.0.0.0,1.0.0.255,AU,\"Au\" ,x\n",
       p + "line 1: csv: physical line 1, column 25: stray quote in a quoted field"},
      {"1.0.0.0,1.0.0.255,AU,\"Au\n\n",
       p + "line 1: csv: physical line 2, column 1: quoted field not closed"},
      {"1.0.0.0,1.0.1.0,AU,Au\n1.0.1.0,1.0.1.255,AU,Au\n",
       p + "overlapping ipv4 ranges at index 0 and 1"},
      {"1.0.1.0,1.0.1.255,AU,Au\n9.0.0.0,9.0.0.0,AU,Au\n1.0.0.0,1.0.1.0,AU,Au\n",
       p + "overlapping ipv4 ranges at index 0 and 1"},
      {"1.0.0.0,1.0.0.0,AU,Au\n2001:db8::,2001:db8::ff,AU,Au\n2001:db8::ff,2001:db8::1ff,AU,Au\n",
       p + "overlapping ipv6 ranges at index 0 and 1"},
      {"\x1f\x8b", p + "gzip reader: gzip: unexpected end of file"},
      {bad_method, p + "gzip reader: gzip: unknown compression method"},
      {damaged, p + "line 3: gzip: incorrect data check"},
      {gz_ok.substr(0, gz_ok.size() - 4), p + "line 3: gzip: unexpected end of file"},
      {gz_ok + "junk!", p + "line 3: gzip: incorrect header check"},
  };
  for (const auto& c : cases) {
    auto db = Parse(c.text);
    ASSERT_FALSE(db.has_value()) << c.want;
    ASSERT_THAT(db, ErrorMessage(c.want));
    // Matching text does not prove that the sentinel is among the causes, so it is tested
    // separately.
    EXPECT_THAT(db, ErrorIs(ErrInvalidFormat)) << c.want;
  }

  // In " ,x" the first field is blank after trimming, so the record is skipped before its columns
  // are counted.
  for (std::string_view text :
       {"", "# only\n#comments\n", "start_ip,end_ip,cc,country\n", "\n\n", " ,x\n"}) {
    auto db = Parse(text);
    ASSERT_FALSE(db.has_value()) << text;
    ASSERT_THAT(db, IsError(ErrNoRecords));
    EXPECT_THAT(db, ErrorMessage("iploc: database contains no records"));
  }
  // A one-byte file is plain text.
  EXPECT_EQ(ParseError("\x1f"), "iploc: database contains no records");
}

TEST_F(IplocFiles, FileErrors) {
  auto empty = LoadFile(" \t");
  ASSERT_THAT(empty, IsError(ErrPathEmpty));

  std::string missing = (dir_ / "missing.csv").string();
  auto nf = LoadFile(missing);
  ASSERT_THAT(nf, ErrorIs(ErrFileNotFound));
  EXPECT_THAT(nf, ErrorMessage("iploc: database file not found: " + missing));

  // The path is used as given: a blank around it is part of the name.
  std::string padded = Write(" padded.csv", "1.0.0.0,1.0.0.1,AU,Au\n");
  EXPECT_TRUE(LoadFile(padded).has_value());

  // A 300-character name is over the usual 255-byte limit for one path component. open then fails
  // with neither a missing-file nor a permission error, which exercises the general read failure.
  std::string long_name = (dir_ / std::string(300, 'x')).string();
  auto other = LoadFile(long_name);
  ASSERT_THAT(other, ErrorIs(ErrReadFailed));
  EXPECT_THAT(other, ErrorMessage(::testing::StartsWith(
                         "iploc: failed to read database file: " + long_name + ": open ")));

  auto dir = LoadFile(dir_.string());
  ASSERT_THAT(dir, ErrorIs(ErrInvalidFormat));
  EXPECT_THAT(dir,
              ErrorMessage(::testing::StartsWith("iploc: invalid database format: line 1: read ")));

  std::string locked = Write("locked.csv", "1.0.0.0,1.0.0.1,AU,Au\n");
  ASSERT_EQ(chmod(locked.c_str(), 0), 0);
  auto denied = LoadFile(locked);
  if (geteuid() == 0) {
    // root reads the file regardless of its mode
    EXPECT_TRUE(denied.has_value());
  } else {
    ASSERT_THAT(denied, ErrorIs(ErrFilePermission));
    EXPECT_THAT(denied, ErrorMessage("iploc: database file permission denied: " + locked));
  }
}

TEST(IplocLookup, RangeBoundariesAndReservedAddresses) {
  auto db = Parse(
      "1.0.0.0,1.0.0.255,AU,Australia\n"
      "1.0.2.0,1.0.2.0,JP,Japan,Kanto,Tokyo\n"
      "0.0.0.0,0.255.255.255,ZZ,Zero\n"
      "2.0.0.0,255.255.255.255,ZZ,Everything\n"
      "2001:db8::,2001:db8:ffff:ffff:ffff:ffff:ffff:ffff,ZZ,Doc\n"
      "2400::,2400::ffff,KR,Korea,-,Seoul\n"
      "fc00::,ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff,ZZ,High\n"
      "::,::ffff,ZZ,Low\n");
  ASSERT_THAT(db, IsOk());
  const auto ctx = Context::Background();
  struct Case {
    std::string_view ip;
    std::string want;  // "" = not found
  };
  const Case cases[] = {
      {"1.0.0.0", "Australia"},
      {"1.0.0.255", "Australia"},
      {" 1.0.0.7\t", "Australia"},
      {"::ffff:1.0.0.7", "Australia"},
      {"1.0.1.0", ""},
      {"1.0.2.0", "Tokyo, Japan"},
      {"1.0.2.1", ""},
      {"2400::", "Seoul, Korea"},
      {"2400::ffff", "Seoul, Korea"},
      {"2400::1:0", ""},
      {"2400::1%a-zone-name-longer-than-a-short-string", "Seoul, Korea"},
      {"23ff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", ""},
      {"3.3.3.3", "Everything"},
      // Never looked up, though ranges cover them.
      {"10.1.2.3", ""},
      {"127.0.0.1", ""},
      {"100.64.0.1", ""},
      {"192.0.2.10", ""},
      {"203.0.113.5", ""},
      {"255.255.255.255", ""},
      {"0.1.2.3", ""},
      {"172.16.0.1", ""},
      {"169.254.9.9", ""},
      {"224.0.0.1", ""},
      {"239.255.0.1", ""},
      {"240.0.0.1", ""},
      {"198.19.255.255", ""},
      {"::ffff:192.168.1.1", ""},
      {"::1", ""},
      {"::", ""},
      {"fe80::1", ""},
      {"fe80::1%eth0", ""},
      {"2001:db8::1", ""},
      {"2001:db8::1%eth0", ""},
      {"fd12::1", ""},
      {"ff02::1", ""},
      {"100::1", ""},
  };
  for (const auto& c : cases) {
    auto r = db->Lookup(ctx, c.ip);
    ASSERT_THAT(r, IsOk()) << c.ip;
    EXPECT_EQ(r->found, !c.want.empty()) << c.ip;
    // The location is dereferenced for misses too, which relies on it pointing at an empty record
    // instead of being null.
    EXPECT_EQ(r->location->String(), c.want) << c.ip;
  }
  BRIMOTH_ASSERT_OK_AND_ASSIGN(const IPAddr public4, ParseIP("1.0.0.1"));
  BRIMOTH_ASSERT_OK_AND_ASSIGN(const IPAddr past_shared, ParseIP("100.128.0.0"));
  BRIMOTH_ASSERT_OK_AND_ASSIGN(const IPAddr public6, ParseIP("100:0:0:1::"));
  EXPECT_FALSE(IsReservedOrPrivate(public4));
  EXPECT_FALSE(IsReservedOrPrivate(past_shared));
  EXPECT_FALSE(IsReservedOrPrivate(public6));
  EXPECT_TRUE(IsReservedOrPrivate(IPAddr()));

  auto bad = db->Lookup(ctx, " abc");
  ASSERT_THAT(bad, ErrorIs(ErrInvalidIP));
  EXPECT_THAT(
      bad, ErrorMessage(
               "iploc: invalid ip address: \" abc\": ip: invalid address: neither IPv4 nor IPv6"));

  // The address is valid and covered by a range, so the cancelled context is the only possible
  // cause of the error. Both locators must report it, including the one that never searches.
  auto [cancelled, cancel] = WithCancel(ctx);
  cancel();
  for (const Locator* loc : std::initializer_list<const Locator*>{&*db, new NoopLocator()}) {
    auto r = loc->Lookup(cancelled, "1.0.0.1");
    ASSERT_THAT(r, IsError(ErrCanceled));
    auto ra = loc->LookupAddr(cancelled, public4);
    ASSERT_THAT(ra, IsError(ErrCanceled));
    // Only the no-op locator was allocated here; the database belongs to its Result. Deleting
    // through the base pointer depends on Locator's virtual destructor.
    if (loc != &*db) delete loc;
  }
}

TEST(IplocLookup, NoopAndLocationText) {
  NoopLocator noop = NewNoop();
  // Text that the real database would reject succeeds here, because the no-op locator does not
  // parse it.
  auto r = noop.Lookup(Context::Background(), "not even an address");
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->found);
  EXPECT_EQ(*r->location, Location{});

  EXPECT_EQ((Location{"Germany", "Berlin"}).String(), "Berlin, Germany");
  EXPECT_EQ((Location{"Germany", ""}).String(), "Germany");
  EXPECT_EQ((Location{"", "Berlin"}).String(), "Berlin");
  EXPECT_EQ((Location{}).String(), "");

  // The free functions accept a null database and report zero ranges, so callers can ask for
  // counts before one is loaded.
  EXPECT_EQ(IPv4Count(nullptr), 0u);
  EXPECT_EQ(IPv6Count(nullptr), 0u);
}

}  // namespace
}  // namespace brimoth::iploc
