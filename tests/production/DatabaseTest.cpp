// The shared records database: the log records taken apart for its columns, and stations that
// reserve numbers and insert records on a private PostgreSQL server started for the test.
#include <gtest/gtest.h>

#include <libpq-fe.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <algorithm>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "cli/CliProcess.h"
#include "production/Database.h"
#include "production/DatabaseRecord.h"
#include "production/DatabaseSetup.h"
#include "production/Backups.h"
#include "production/HistoryQuery.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;
using production::DatabaseStore;

namespace {

std::string Record(const std::string& user, const std::string& computer, const std::string& serial,
                   const std::string& eol = "\r\n")
{
    return eol + "***" + eol + "*** [Mon Dec  7 10:14:04 2026] USER \"" + user + "\" on COMPUTER \"" + computer +
           "\"" + eol + "*** Device data to user area flashed" + eol + "***" + eol + "[Device]" + eol +
           "Type=0x62" + eol + "SerialNumber=" + serial + eol + "Manufacturing=04.03.15" + eol +
           "LastUpdate=06.05.16" + eol;
}

std::string Serial(long long number)
{
    char text[32];
    std::snprintf(text, sizeof text, "%04lld.0001.001", number);
    return text;
}

TEST(DatabaseRecord, ColumnsOfRecords)
{
    struct Case {
        const char* name;
        std::string text;
        bool ok;
        std::string user, computer, kind, serial;
        std::optional<std::int32_t> type;
    };
    const std::string firmware = "\r\n***\r\n*** [Mon Dec  7 10:14:04 2026] USER \"op\" on COMPUTER \"st\"\r\n"
                                 "*** Firmware updated\r\n***\r\n[Firmware]\r\nType=0x5f\r\nSerialNumber=0012.3456.789\r\n"
                                 "File=nova.hex\r\nResult=0\r\n";
    const std::string notVerified = "\r\n***\r\n*** [Mon Dec  7 10:14:04 2026] USER \"op\" on COMPUTER \"st\"\r\n"
                                    "*** USB data NOT verified: ProductId differs when read back\r\n***\r\n[USB]\r\n"
                                    "SerialNumber=ZK000013\r\n";
    const Case cases[] = {
        {"plain", Record("OPERATOR", "STATION1", "0012.3456.789"), true, "OPERATOR", "STATION1", "device",
         "0012.3456.789", 0x62},
        {"line feeds alone", Record("op", "st", "0001.0001.001", "\n"), true, "op", "st", "device", "0001.0001.001",
         0x62},
        // The separators themselves inside the names: the first and the last decide.
        {"quotes in the names", Record("a\" on COMPUTER \"b", "c\" on COMPUTER \"d", "1"), true,
         "a\" on COMPUTER \"b\" on COMPUTER \"c", "d", "device", "1", 0x62},
        {"firmware", firmware, true, "op", "st", "firmware", "0012.3456.789", 0x5f},
        // A USB record's SerialNumber is the converter's: history finds it by that.
        {"usb", notVerified, true, "op", "st", "usb", "ZK000013", std::nullopt},
        {"no lead-in", "[Device]\r\nType=0x62\r\n", false, "", "", "", "", std::nullopt},
        {"cut in the station line", "\r\n***\r\n*** [Mon Dec  7 10:14:04 2026] USER \"op", false, "", "", "", "",
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        production::RecordColumns columns;
        ASSERT_EQ(production::ParseRecord(c.text, columns), c.ok);
        if (!c.ok)
            continue;
        EXPECT_EQ(columns.user, c.user);
        EXPECT_EQ(columns.computer, c.computer);
        EXPECT_EQ(columns.kind, c.kind);
        EXPECT_EQ(columns.serialNumber, c.serial);
        EXPECT_EQ(columns.deviceType, c.type);
    }
    // The station's local time, its day padded with a space; one with anything after it is none.
    production::RecordColumns columns;
    ASSERT_TRUE(production::ParseRecord(firmware, columns));
    std::tm tm{};
    tm.tm_year = 2026 - 1900;
    tm.tm_mon = 11;
    tm.tm_mday = 7;
    tm.tm_hour = 10;
    tm.tm_min = 14;
    tm.tm_sec = 4;
    tm.tm_isdst = -1;
    EXPECT_EQ(columns.unixTime, std::optional<std::int64_t>(std::mktime(&tm)));
    std::string trailing = firmware;
    trailing.replace(trailing.find("2026]"), 5, "2026x]");
    ASSERT_TRUE(production::ParseRecord(trailing, columns));
    EXPECT_FALSE(columns.unixTime.has_value());
}

TEST(DatabaseRecord, SplitLogKeepsEveryByte)
{
    const std::string a = Record("op", "st", "0001.0001.001");
    const std::string b = Record("op", "st", "0002.0001.001", "\n");
    const std::string garbage = "left by an editor\r\n***\r\n";
    std::size_t skipped = 0;
    const std::string log = garbage + a + a + b; // the parts are views into it
    const auto parts = production::SplitLog(log, &skipped);
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(skipped, garbage.size());
    EXPECT_EQ(parts[0], a);
    EXPECT_EQ(parts[1], a);
    EXPECT_EQ(parts[2], b);
    EXPECT_TRUE(production::SplitLog("").empty());
    // Read a chunk at a time, whatever the chunk cuts; a long lead-in of stray lines is dropped
    // as it is read, a record longer than the limit refused.
    std::string lines;
    for (int i = 0; i < 100; ++i)
        lines += "stray line\r\n";
    const struct {
        std::string log;
        std::size_t chunk, limit;
        std::size_t records; // none: refused
    } reads[] = {{log, 1, 1000, 3}, {log, 7, 1000, 3}, {log, 64, 1000, 3}, {log, 1 << 20, 1000, 3},
                 {lines + a + "\r\n" + b, 13, 300, 2}, {"", 5, 10, 0}, {garbage, 4, 100, 0},
                 {lines, 32, 300, 0}, {a + b, 16, 100, std::string::npos},
                 {std::string(400, 'x'), 32, 300, std::string::npos}};
    for (const auto& r : reads) {
        SCOPED_TRACE(r.chunk);
        std::istringstream in(r.log);
        std::vector<std::string> got;
        std::string error;
        const bool read = production::ForEachRecord(
            in, [&](std::string_view record) { return got.emplace_back(record), true; }, error, r.chunk, r.limit);
        EXPECT_EQ(read, r.records != std::string::npos) << error;
        if (read) {
            const auto whole = production::SplitLog(r.log);
            EXPECT_EQ(got, std::vector<std::string>(whole.begin(), whole.end()));
            EXPECT_EQ(got.size(), r.records);
        }
    }
}

TEST(DatabaseRecord, TextTheDatabaseTakes)
{
    const std::pair<std::string, std::string> cases[] = {
        {"STATION1", "STATION1"},
        {"Gr\xC3\xBC\xC3\x9F" "e", "Gr\xC3\xBC\xC3\x9F" "e"},   // UTF-8 stays
        {"M\xFCller", "M\xC3\xBCller"},                          // Latin-1 is read as such
        {std::string("a\0b", 3), "a\xEF\xBF\xBD" "b"},           // NUL cannot be stored
        {"\xC0\xAF", "\xC3\x80\xC2\xAF"},                        // an overlong slash is no UTF-8
        {"\xED\xA0\x80", "\xC3\xAD\xC2\xA0\xC2\x80"},            // nor a surrogate
        {"\xE2\x82", "\xC3\xA2\xC2\x82"},                        // nor a cut sequence
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(production::DatabaseText(in), out);
    // The index's key: a display's number compared as numbers, a converter's in any case.
    const std::pair<std::string, std::string> keys[] = {
        {"0012.3456.789", "12.3456.789"}, {"12.3456.789", "12.3456.789"}, {"ZK000013", "zk000013"},
        {"00012.3456.789", "12.3456.789"}, {"000012.3456.789", "000012.3456.789"}, // too wide: a plain text
        {"12.3456.7890", "12.3456.7890"}, {"1..1", "1..1"}, {"1.2.x", "1.2.x"}, {"", ""},
    };
    for (const auto& [in, out] : keys)
        EXPECT_EQ(production::SerialKey(in), out) << in;
}

// A server of our own, once per test program, on 127.0.0.1; each test has a database of its own.
class PgServer {
public:
    static PgServer& Get()
    {
        static PgServer server;
        return server;
    }
    ~PgServer()
    {
        if (port_ > 0)
            (void)std::system(("'" + script_ + "' stop '" + dir_.Path() + "/srv'").c_str());
    }
    PgServer(const PgServer&) = delete;
    PgServer& operator=(const PgServer&) = delete;

    int Port() const { return port_; }
    const std::string& Why() const { return why_; }
    std::string Conninfo(const std::string& db, const std::string& user = "kestrune_admin") const
    {
        return "host=127.0.0.1 port=" + std::to_string(port_) + " dbname=" + db + " user=" + user;
    }
    // The server's own control: "pause" and "resume".
    bool Control(const std::string& what) const
    {
        return std::system(("'" + script_ + "' " + what + " '" + dir_.Path() + "/srv' >/dev/null").c_str()) == 0;
    }

private:
    PgServer()
    {
        const char* script = std::getenv("KESTRUNE_PG_SERVER");
        script_ = script != nullptr ? script : "";
        // The server runs as nobody when we are root.
        ::chmod(dir_.Path().c_str(), 0755);
        const std::string command = "'" + script_ + "' start '" + dir_.Path() + "/srv' 2>'" + dir_.File("err") + "'";
        std::FILE* pipe = script_.empty() ? nullptr : ::popen(command.c_str(), "r");
        char line[32] = {};
        const bool read = pipe != nullptr && std::fgets(line, sizeof line, pipe) != nullptr;
        const int status = pipe != nullptr ? ::pclose(pipe) : -1;
        if (read && WIFEXITED(status) && WEXITSTATUS(status) == 0)
            port_ = std::atoi(line);
        else
            why_ = script_.empty() ? "KESTRUNE_PG_SERVER is not set" : "no PostgreSQL server: " + ReadText(dir_.File("err"));
    }

    TempDir dir_;
    std::string script_;
    int port_ = 0;
    std::string why_;
};

// One statement as the administrator; the first value of its answer.
std::string Sql(const std::string& conninfo, const std::string& sql)
{
    PGconn* conn = PQconnectdb(conninfo.c_str());
    PQsetNoticeProcessor(conn, [](void*, const char*) {}, nullptr);
    PGresult* result = PQexec(conn, sql.c_str());
    const ExecStatusType status = PQresultStatus(result);
    std::string value = status == PGRES_TUPLES_OK && PQntuples(result) > 0 ? PQgetvalue(result, 0, 0) : "";
    EXPECT_TRUE(status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK) << sql << ": " << PQerrorMessage(conn);
    PQclear(result);
    PQfinish(conn);
    return value;
}

class Database : public ::testing::Test {
protected:
    void SetUp() override
    {
        PgServer& server = PgServer::Get();
        if (server.Port() == 0) {
            // A CI machine has the server; a missing one there is a fault, not a reason to skip.
            const char* ci = std::getenv("CI");
            const char* ours = std::getenv("KESTRUNE_CI");
            if ((ci != nullptr && std::string(ci) == "true") || (ours != nullptr && std::string(ours) == "1"))
                FAIL() << server.Why();
            GTEST_SKIP() << server.Why();
        }
        static int count = 0;
        db_ = "t" + std::to_string(::getpid()) + "_" + std::to_string(++count);
        Sql(server.Conninfo("postgres"), "CREATE DATABASE " + db_);
        store_ = Open(server.Conninfo(db_));
        ASSERT_EQ(store_->Init(), "");
    }

    static std::unique_ptr<DatabaseStore> Open(const std::string& conninfo)
    {
        std::string error;
        auto store = DatabaseStore::Create(conninfo, error);
        EXPECT_TRUE(store) << error;
        return store;
    }

    std::string Admin(const std::string& sql) const { return Sql(PgServer::Get().Conninfo(db_), sql); }
    long Rows(const std::string& where = "true") const
    {
        return std::stol(Admin("SELECT count(*) FROM production_records WHERE " + where));
    }

    // A login role with the rights the README grants, under a name of this test's own.
    std::string StationRole()
    {
        const std::string readme = ReadText(KESTRUNE_SOURCE_DIR "/README.md");
        std::smatch block;
        EXPECT_TRUE(std::regex_search(readme, block, std::regex("```sql\n([^`]*kestrune_station[^`]*)```")));
        const std::string role = "station_" + db_;
        Admin(std::regex_replace(block[1].str(), std::regex("kestrune_station"), role));
        return role;
    }

    TempDir data_;
    ScopedEnv dataHome_{"XDG_DATA_HOME", data_.Path().c_str()};
    std::string db_;
    std::unique_ptr<DatabaseStore> store_;
};

TEST_F(Database, InitTwiceAndTheReadmeRightsSuffice)
{
    EXPECT_EQ(store_->Init(), "");
    EXPECT_EQ(Admin("SELECT version FROM kestrune_schema"), std::to_string(production::kSchemaVersion));
    auto station = Open(PgServer::Get().Conninfo(db_, StationRole()));
    const production::CheckResult check = station->Check();
    EXPECT_TRUE(check.connected);
    EXPECT_EQ(check.schemaVersion, production::kSchemaVersion);
    EXPECT_TRUE(check.missingRights.empty()) << check.missingRights.front();
    EXPECT_EQ(station->ReserveSerial(98, 0, 65535).number, 1);
    EXPECT_TRUE(station->AddRecord(Record("op", "st", Serial(1))).stored);
    // A schema newer than the program is left alone.
    Admin("UPDATE kestrune_schema SET version = 99");
    EXPECT_NE(store_->Init().find("newer"), std::string::npos);
}

// A database of the first version with records in it is brought up step by step, each in one
// transaction; a step that fails leaves it as it was.
TEST_F(Database, SchemaUpgradesStepByStep)
{
    Admin("DROP TABLE firmware_records, production_records, serial_counters, backups, kestrune_schema");
    const auto steps = production::SchemaSteps();
    ASSERT_EQ(store_->Upgrade(steps.first(1)), "");
    EXPECT_EQ(Admin("SELECT version FROM kestrune_schema"), "1");
    // The same bytes logged twice, and once more by an import, before records had copies.
    const std::string twice = Record("op", "st", Serial(7));
    const std::string once = Record("op", "st", Serial(8));
    for (const auto& [id, record] : {std::pair{"a", twice}, {"b", once}, {"c", twice}})
        Admin(std::string("INSERT INTO production_records (record_id, logged_at, station_user, computer, kind, result, "
                          "section, record, digest) SELECT '") + id + "', 't', 'op', 'st', 'device', 'r', '{}', r, "
              "sha256(r) FROM (SELECT convert_to($r$" + record + "$r$, 'UTF8') AS r) x");
    ASSERT_EQ(store_->Init(), "");
    EXPECT_EQ(Admin("SELECT version FROM kestrune_schema"), std::to_string(production::kSchemaVersion));
    EXPECT_EQ(Admin("SELECT string_agg(record_id || occurrence, ',' ORDER BY id) FROM production_records"), "a1,b1,c2");
    const std::string path = data_.File("fertigung.log");
    WriteText(path, twice + once + twice);
    EXPECT_EQ(store_->Import(path).inserted, 0u);
    EXPECT_EQ(Rows(), 3);

    std::vector<production::SchemaStep> later(steps.begin(), steps.end());
    later.push_back({production::kSchemaVersion + 1, "CREATE TABLE later (x integer); CREATE TABLE backups (x integer)"});
    EXPECT_NE(store_->Upgrade(later).find("already exists"), std::string::npos);
    EXPECT_EQ(Admin("SELECT version FROM kestrune_schema"), std::to_string(production::kSchemaVersion));
    EXPECT_EQ(Admin("SELECT count(*) FROM pg_tables WHERE tablename = 'later'"), "0");
    later.back().sql = "CREATE TABLE later (x integer)";
    EXPECT_EQ(store_->Upgrade(later), "");
    EXPECT_EQ(Admin("SELECT version FROM kestrune_schema"), std::to_string(production::kSchemaVersion + 1));
    EXPECT_NE(store_->Init().find("newer than this program's"), std::string::npos);
    later.push_back({production::kSchemaVersion + 3, "SELECT 1"});
    EXPECT_NE(store_->Upgrade(later).find("no way from schema version"), std::string::npos);
}

TEST_F(Database, PasswordsStayOutOfTheProfile)
{
    for (const char* conninfo : {"host=127.0.0.1 password=secret", "postgresql://op:secret@127.0.0.1/db", "host='"}) {
        std::string error;
        EXPECT_FALSE(DatabaseStore::Create(conninfo, error)) << conninfo;
        EXPECT_FALSE(error.empty());
    }
}

// Station processes reserving numbers and recording at once while meanwhile runs; the numbers
// they were given, and as 0 each reservation the database refused.
std::vector<long long> RunStations(const std::string& conninfo, int stations, int each,
                                   const std::function<void()>& meanwhile)
{
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    std::vector<pid_t> children;
    for (int s = 0; s < stations; ++s) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(fds[0]);
            std::string error;
            auto store = DatabaseStore::Create(conninfo, error);
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            for (int done = 0; store && done < each && std::chrono::steady_clock::now() < end;) {
                const auto reserved = store->ReserveSerial(98, 0, 65535);
                if (reserved.number <= 0) {
                    // Nothing may be written to a display without a number.
                    if (reserved.error.empty() || ::write(fds[1], "0\n", 2) != 2)
                        ::_exit(1);
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                    continue;
                }
                const std::string serial = Serial(reserved.number);
                const auto outcome = store->AddRecord(Record("op", "S" + std::to_string(s), serial));
                if (!outcome.stored && !outcome.kept)
                    ::_exit(1);
                if (++done % 10 == 0)
                    store->AddBackup("ZK00000" + std::to_string(s), serial, "[Converter]\r\n" + serial);
                const std::string line = std::to_string(reserved.number) + "\n";
                if (::write(fds[1], line.data(), line.size()) != static_cast<ssize_t>(line.size()))
                    ::_exit(1);
                std::this_thread::sleep_for(std::chrono::milliseconds(10)); // a display takes longer
            }
            ::_exit(store ? 0 : 1);
        }
        children.push_back(pid);
    }
    ::close(fds[1]);
    meanwhile();
    for (const pid_t pid : children) {
        int status = 0;
        EXPECT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(n));
    ::close(fds[0]);
    std::vector<long long> numbers;
    std::istringstream lines(text);
    for (long long number; lines >> number;)
        numbers.push_back(number);
    return numbers;
}

// Stations at once, and under a server restarted in the middle: no number twice, every record
// and backup once, those the database could not take at the time delivered afterwards.
TEST_F(Database, StationsAtOnceGetDistinctNumbers)
{
    struct Case {
        const char* name;
        int stations, each;
        bool restart;
    };
    for (const Case& c : {Case{"at once", 8, 50, false}, Case{"server restarted", 4, 40, true}}) {
        SCOPED_TRACE(c.name);
        Admin("TRUNCATE production_records, firmware_records, serial_counters, backups");
        const auto numbers = RunStations(PgServer::Get().Conninfo(db_), c.stations, c.each, [&] {
            if (!c.restart)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
            EXPECT_TRUE(PgServer::Get().Control("pause"));
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            EXPECT_TRUE(PgServer::Get().Control("resume"));
        });
        const auto refused = static_cast<std::size_t>(std::count(numbers.begin(), numbers.end(), 0));
        const std::set<long long> distinct(numbers.begin(), numbers.end());
        const int total = c.stations * c.each;
        EXPECT_EQ(refused > 0, c.restart); // the restart came in the middle of the run
        EXPECT_EQ(numbers.size() - refused, std::size_t(total));
        EXPECT_EQ(distinct.size() - (refused > 0), std::size_t(total));
        const production::SyncResult sync = store_->Sync();
        EXPECT_EQ(sync.waiting + sync.backupsWaiting, 0u) << sync.error;
        if (!c.restart) {
            EXPECT_EQ(sync.delivered + sync.backupsDelivered, 0u);
        }
        EXPECT_EQ(Rows(), total);
        EXPECT_EQ(Admin("SELECT count(DISTINCT serial_number) FROM production_records"), std::to_string(total));
        EXPECT_EQ(Admin("SELECT count(*) FROM backups"), std::to_string(total / 10));
        if (!c.restart) {
            EXPECT_EQ(*distinct.rbegin(), total);
        }
    }
}

// Stations killed at any moment: no number twice, no record in part.
TEST_F(Database, KilledStationsLeaveNoDuplicateNorHalfRecord)
{
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::vector<pid_t> children;
    for (int s = 0; s < 4; ++s) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(fds[0]);
            std::string error;
            auto store = DatabaseStore::Create(PgServer::Get().Conninfo(db_), error);
            for (;;) {
                const auto reserved = store->ReserveSerial(98, 0, 1000000);
                const std::string line = std::to_string(reserved.number) + "\n";
                if (reserved.number <= 0 || ::write(fds[1], line.data(), line.size()) <= 0)
                    ::_exit(1);
                (void)store->AddRecord(Record("op", "K", Serial(reserved.number)));
            }
        }
        children.push_back(pid);
    }
    ::close(fds[1]);
    std::mt19937 random(std::random_device{}());
    for (const pid_t pid : children) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50 + random() % 250));
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    std::string numbers;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;)
        numbers.append(buffer, static_cast<std::size_t>(n));
    ::close(fds[0]);
    std::set<std::string> reserved;
    std::istringstream lines(numbers);
    std::size_t count = 0;
    for (long long number; lines >> number; ++count)
        reserved.insert(Serial(number));
    EXPECT_EQ(reserved.size(), count);
    EXPECT_GT(count, 0u);
    // What a station kept before its insert arrives now, once, whether or not the insert ran.
    const production::SyncResult sync = store_->Sync();
    EXPECT_EQ(sync.waiting, 0u) << sync.error;
    for (const auto& entry : fs::directory_iterator(production::SpoolFolder()))
        EXPECT_EQ(entry.path().filename().string().rfind(".incoming-", 0), 0u) << entry.path(); // a write cut short
    EXPECT_EQ(Rows(), std::stol(Admin("SELECT count(DISTINCT serial_number) FROM production_records")));
    // Every stored record whole, and only for numbers that were handed out.
    std::string error;
    for (const std::string& serial : reserved) {
        for (const std::string& record : store_->RecordsOfSerial(serial, error))
            EXPECT_EQ(record, Record("op", "K", serial));
    }
    EXPECT_EQ(error, "");
    EXPECT_EQ(Rows("serial_number IS NULL OR length(record) <> " + std::to_string(Record("op", "K", Serial(1)).size())),
              0);
}

// A record or backup the database refuses waits in the spool and arrives once, whoever delivers it.
TEST_F(Database, SpooledRecordsArriveExactlyOnce)
{
    const std::string role = StationRole();
    Admin("REVOKE INSERT ON production_records, backups FROM " + role);
    auto station = Open(PgServer::Get().Conninfo(db_, role));
    for (int i = 1; i <= 5; ++i) {
        const records::StoreOutcome outcome = station->AddRecord(Record("op", "st", Serial(i)));
        EXPECT_FALSE(outcome.stored);
        EXPECT_TRUE(outcome.kept);
        EXPECT_NE(outcome.error.find("permission denied"), std::string::npos) << outcome.error;
    }
    static constexpr char kBackup[] = "[Converter]\r\nSerialNumber=ZK000001\r\n\0\xff";
    const std::string backup(kBackup, sizeof kBackup - 1);
    station->AddBackup("ZK000001", "20261207-101404", backup);
    station->AddBackup("ZK000002", "20261207-101405", "");
    EXPECT_TRUE(station->StoredBackups().empty());
    production::SyncResult refused = station->Sync();
    EXPECT_EQ(refused.delivered, 0u);
    EXPECT_EQ(refused.waiting, 5u);
    EXPECT_EQ(refused.backupsWaiting, 2u);
    Admin("GRANT INSERT ON production_records, backups TO " + role);
    // A delivery killed after the insert and before the file was removed leaves it behind.
    std::map<fs::path, std::string> left;
    for (const auto& entry : fs::directory_iterator(production::SpoolFolder()))
        left[entry.path()] = ReadText(entry.path().string());
    ASSERT_EQ(left.size(), 7u);
    production::SyncResult delivered = station->Sync();
    ASSERT_EQ(delivered.delivered, 5u);
    EXPECT_EQ(delivered.backupsDelivered, 2u);
    EXPECT_EQ(station->FetchBackup("ZK000001", "20261207-101404"), backup);
    for (const auto& [path, content] : left)
        WriteText(path.string(), content);
    // One this station cannot read stays, and holds up no other.
    const std::string damaged = production::SpoolFolder() + "/0000000000000000-damaged.bak";
    WriteText(damaged, "ZK000003");
    std::vector<pid_t> children;
    for (int i = 0; i < 2; ++i) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            auto again = Open(PgServer::Get().Conninfo(db_, role));
            ::_exit(again->Sync().waiting == 0 ? 0 : 1);
        }
        children.push_back(pid);
    }
    const production::SyncResult mine = station->Sync();
    for (const pid_t pid : children)
        ::waitpid(pid, nullptr, 0);
    EXPECT_EQ(mine.error, "");
    EXPECT_EQ(Rows(), 5);
    EXPECT_EQ(Admin("SELECT count(*) FROM backups"), "2");
    EXPECT_EQ(station->Sync().backupsWaiting, 1u);
    ASSERT_TRUE(fs::remove(damaged));
    EXPECT_TRUE(fs::is_empty(production::SpoolFolder()));

    // Files no station of this user wrote whole wait, named, and are never inserted.
    const std::string spool = production::SpoolFolder() + "/";
    const std::string whole = Record("op", "st", Serial(77));
    struct Planted {
        const char* name;
        std::string content;
    };
    const Planted planted[] = {{"0000000000000001-cut.rec", whole.substr(0, whole.size() - 5)},
                               {"0000000000000002-header.rec", whole.substr(0, 60)},
                               {"0000000000000003-empty.rec", ""},
                               {"0000000000000004-garbage.rec", "garbage no record at all\n"},
                               {"0000000000000005-two.rec", whole + whole}};
    for (const Planted& p : planted)
        WriteText(spool + p.name, p.content);
    WriteText(data_.File("elsewhere.rec"), whole);
    fs::create_symlink(data_.File("elsewhere.rec"), spool + "0000000000000006-link.rec");
    production::SyncResult planted1 = station->Sync();
    EXPECT_EQ(planted1.delivered, 0u);
    EXPECT_EQ(planted1.waiting, std::size(planted) + 1);
    EXPECT_EQ(Rows(), 5);
    for (const auto& entry : fs::directory_iterator(production::SpoolFolder()))
        fs::remove(entry.path());
    // A spool others can write to is neither written to nor delivered from.
    fs::permissions(production::SpoolFolder(), fs::perms::all);
    WriteText(spool + "0000000000000007-lax.rec", whole);
    production::SyncResult lax = station->Sync();
    EXPECT_NE(lax.error.find("others can write"), std::string::npos) << lax.error;
    EXPECT_EQ(lax.delivered, 0u);
    Admin("REVOKE INSERT ON production_records FROM " + role);
    EXPECT_FALSE(station->AddRecord(Record("op", "st", Serial(78))).kept);
    Admin("GRANT INSERT ON production_records TO " + role);
    EXPECT_EQ(Rows(), 5);
    fs::permissions(production::SpoolFolder(), fs::perms::owner_all);
    EXPECT_EQ(station->Sync().delivered, 1u);
}

TEST_F(Database, HostileNamesAreStoredAndFoundAsText)
{
    const std::string serials[] = {"0001'); DROP TABLE production_records; --", "0002\\\"\\", "0003$1::text",
                                   "0004\xE9"};
    const std::string user = "O'Brien\"; DELETE FROM serial_counters; --";
    const std::string computer = "\\\\server\\share\"'";
    for (const std::string& serial : serials)
        ASSERT_TRUE(store_->AddRecord(Record(user, computer, serial)).stored) << serial;
    std::string error;
    for (const std::string& serial : serials) {
        const auto found = store_->RecordsOfSerial(serial, error);
        ASSERT_EQ(found.size(), 1u) << serial;
        EXPECT_EQ(found.front(), Record(user, computer, serial));
    }
    EXPECT_EQ(Admin("SELECT station_user FROM production_records LIMIT 1"), user);
    EXPECT_EQ(Admin("SELECT computer FROM production_records LIMIT 1"), computer);
    EXPECT_EQ(Admin("SELECT section->>'SerialNumber' FROM production_records WHERE id = (SELECT max(id) FROM production_records)"),
              "0004\xC3\xA9");
}

TEST_F(Database, ImportTwiceAddsOneCopy)
{
    const std::string live = Record("op", "st", Serial(1));
    ASSERT_TRUE(store_->AddRecord(live).stored);
    std::string log = "stray text\r\n" + live;
    // Past the import's batches of statements.
    for (int i = 2; i <= 600; ++i)
        log += Record(i % 7 == 0 ? "it's \"me\"" : "op", "st", Serial(i));
    // The same record twice in the log is two records.
    log += Record("op", "st", Serial(3)) + Record("op", "st", Serial(3));
    const std::string path = data_.File("fertigung.log");
    WriteText(path, log);
    production::ImportResult first = store_->Import(path);
    EXPECT_EQ(first.error, "");
    EXPECT_EQ(first.records, 602u);
    EXPECT_EQ(first.inserted, 601u); // the live one is there already
    // The counters go on after the log's numbers, and never back.
    EXPECT_EQ(Admin("SELECT last_number FROM serial_counters WHERE device_code = 98"), "600");
    EXPECT_EQ(store_->ReserveSerial(98, 0, 65535).number, 601);
    EXPECT_EQ(store_->ReserveSerial(98, 700, 65535).number, 701);
    production::ImportResult second = store_->Import(path);
    EXPECT_EQ(second.inserted, 0u);
    EXPECT_EQ(Admin("SELECT last_number FROM serial_counters WHERE device_code = 98"), "701");
    EXPECT_EQ(Rows(), 602);
    EXPECT_EQ(Rows("serial_number = '" + Serial(3) + "'"), 3);
    EXPECT_EQ(store_->Import(data_.File("missing.log")).error.empty(), false);

    // A record kept at a station while an import brought it from the log arrives once.
    const std::string role = StationRole();
    Admin("REVOKE INSERT ON production_records FROM " + role);
    auto station = Open(PgServer::Get().Conninfo(db_, role));
    const std::string kept = Record("op", "st", Serial(601));
    EXPECT_TRUE(station->AddRecord(kept).kept);
    WriteText(path, log + kept);
    EXPECT_EQ(store_->Import(path).inserted, 1u);
    Admin("GRANT INSERT ON production_records TO " + role);
    EXPECT_EQ(station->Sync().delivered, 1u);
    EXPECT_EQ(Rows(), 603);
    // Live inserts while an import of the same records runs: each record once.
    std::string more;
    for (int i = 1000; i < 1600; ++i)
        more += Record("op", "race", Serial(i));
    WriteText(path, more);
    const pid_t pid = ::fork();
    if (pid == 0) {
        auto live = Open(PgServer::Get().Conninfo(db_));
        for (const std::string_view record : production::SplitLog(more))
            if (!live->AddRecord(std::string(record)).stored)
                ::_exit(1);
        ::_exit(0);
    }
    const production::ImportResult racing = store_->Import(path);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(racing.error, "");
    EXPECT_EQ(Rows("computer = 'race'"), 600);
    EXPECT_EQ(Rows("computer = 'race' AND record_id LIKE 'log-%'"), static_cast<long>(racing.inserted));
    ASSERT_EQ(::mkfifo(data_.File("fifo.log").c_str(), 0600), 0);
    EXPECT_NE(store_->Import(data_.File("fifo.log")).error.find("not a regular file"), std::string::npos);
}

// The command line against the simulated display: a number only from a reachable database, and
// the log's records in the database byte for byte.
TEST_F(Database, StationCommandsWithTheDatabase)
{
#if !defined(KESTRUNE_CLI) || !defined(KESTRUNE_SIM_LIBRARY)
    GTEST_SKIP() << "kestrune-cli or the simulator library is not built";
#else
    TempDir dir;
    for (const char* sub : {"state", "c", "tmp", "config"})
        fs::create_directories(dir.File(sub));
    WriteText(dir.File("sim.ini"), "[Converter]\nPresent=1\nSerialNumber=ZK000001\nChipType=9\n"
                                   "[Eeprom]\nVendorId=0x0403\nProductId=0xF208\nMaxPower=500\nSelfPowered=0\n"
                                   "RemoteWakeup=1\nManufacturer=ZKM\nManufacturerId=ZK\n"
                                   "Description=Corvina Nova\nSerialNumber=ZK000001\n"
                                   "[Display]\nRevision=1.00\n"
                                   "[UserArea]\nDeviceCode=98\nSerialNumber=0001.0001.001\n"
                                   "Manufacturing=2024-03-04\nLastUpdate=2024-03-04\n"
                                   "[State]\nFolder=" + dir.File("state") + "\n");
    WriteText(dir.File("kestrune.ini"), "[Settings]\r\nDatabase=" + PgServer::Get().Conninfo(db_) + "\r\n");
    clitest::ProcessOptions options;
    options.env = {{"KESTRUNE_D2XX", KESTRUNE_SIM_LIBRARY}, {"KESTRUNE_SIM", dir.File("sim.ini")},
                   {"KESTRUNE_PROFILE", dir.File("kestrune.ini")}, {"KESTRUNE_REGISTRY", dir.File("registry.reg")},
                   {"KESTRUNE_DRIVE_C", dir.File("c")}, {"XDG_CONFIG_HOME", dir.File("config")},
                   {"XDG_DATA_HOME", data_.Path()}, {"TMPDIR", dir.File("tmp")}, {"TZ", "UTC"}};
    auto run = [&](std::vector<std::string> args) { return clitest::RunProcess(KESTRUNE_CLI, args, options); };

    ASSERT_TRUE(PgServer::Get().Control("pause"));
    clitest::ProcessResult down = run({"--yes", "serial", "next", "--program"});
    ASSERT_TRUE(PgServer::Get().Control("resume"));
    EXPECT_EQ(down.status, 1);
    EXPECT_NE(down.err.find("No serial number was generated: the database cannot be reached"), std::string::npos)
        << down.err;
    EXPECT_NE(run({"record", "show"}).out.find("SerialNumber=0001.0001.001"), std::string::npos);

    clitest::ProcessResult up = run({"--yes", "serial", "next", "--program"});
    EXPECT_EQ(up.status, 0) << up.err;
    // The profile holds no status yet: the database's counter alone decides.
    EXPECT_NE(up.out.find("0001.0001.001"), std::string::npos) << up.out << up.err;
    std::string error;
    const auto stored = store_->RecordsOfSerial("0001.0001.001", error);
    ASSERT_EQ(stored.size(), 1u) << error;
    const std::string log = ReadText(dir.File("c/LOG/fertigung.log"));
    const auto logged = production::SplitLog(log);
    ASSERT_EQ(logged.size(), 2u); // the record and the USB settings
    EXPECT_EQ(stored.front(), logged.front());
    EXPECT_EQ(Rows(), 2);
    // A backup taken here is listed and restored at a station that never had its file.
    const clitest::ProcessResult backups = run({"eeprom", "backups"});
    ASSERT_EQ(backups.status, 0) << backups.err;
    fs::remove_all(data_.File("kestrune/backups"));
    EXPECT_EQ(run({"eeprom", "backups"}).out, backups.out);
    const std::string first = backups.out.substr(0, backups.out.find('\n'));
    const std::string file = first.substr(first.rfind('\t') + 1);
    const clitest::ProcessResult restore = run({"--dry-run", "eeprom", "restore", file});
    EXPECT_EQ(restore.status, 0) << restore.err << file;
    Admin("UPDATE backups SET content = overlay(content placing 'X' from 100)");
    EXPECT_NE(run({"--dry-run", "eeprom", "restore", file}).err.find("digest"), std::string::npos);
    // history answers from the database as it does from the log.
    const clitest::ProcessResult fromDatabase = run({"history", "1.1.1"});
    // The desktop's History and Backups windows, through the same profile: the database's
    // records and backups, though this station has neither the log nor the backup files.
    {
        production::InstalledDatabase installed;
        ASSERT_EQ(installed.Install(dir.File("kestrune.ini")), "");
        const production::HistorySource absent{"C:\\LOG\\other.log", dir.File("c/LOG/other.log")};
        records::HistoryFilter filter;
        filter.serial = "1.1.1";
        std::vector<std::string> kinds;
        std::string error;
        EXPECT_TRUE(production::ReadHistory(absent, filter, [&](const records::LogEntry& e) { kinds.emplace_back(e.kind); },
                                            &error)) << error;
        EXPECT_EQ(kinds, std::vector<std::string>{"Device data to user area flashed"});
        const auto listed = production::BackupsFor("ZK000001");
        ASSERT_FALSE(listed.empty());
        EXPECT_EQ(listed.front().converter, "ZK000001");
        EXPECT_NE(backups.out.find(listed.front().name), std::string::npos) << backups.out;
        installed.Uninstall();
        EXPECT_FALSE(production::ReadHistory(absent, filter, [](const records::LogEntry&) {}, &error));
        EXPECT_TRUE(production::BackupsFor("ZK000001").empty());
    }
    WriteText(dir.File("kestrune.ini"), "");
    const clitest::ProcessResult fromLog = run({"history", "1.1.1"});
    EXPECT_EQ(fromDatabase.status, 0) << fromDatabase.err;
    EXPECT_EQ(fromDatabase.out, fromLog.out);
    EXPECT_NE(fromLog.out.find("SerialNumber=0001.0001.001"), std::string::npos);
    EXPECT_EQ(run({"history", "zk000001"}).out.find("USB data flashed") != std::string::npos, true);

    // Refused after the write: kept, exit 4, delivered by the next command and only once.
    WriteText(dir.File("kestrune.ini"), "[Settings]\r\nDatabase=" + PgServer::Get().Conninfo(db_, StationRole()) + "\r\n");
    Admin("REVOKE INSERT ON production_records FROM station_" + db_);
    clitest::ProcessResult refused = run({"--yes", "serial", "next", "--program"});
    EXPECT_EQ(refused.status, 4) << refused.err;
    EXPECT_NE(refused.err.find("kept at this station"), std::string::npos) << refused.err;
    EXPECT_EQ(run({"db", "sync"}).status, 1);
    const clitest::ProcessResult doctor = run({"doctor"});
    EXPECT_EQ(doctor.status, 1);
    EXPECT_NE(doctor.out.find("Records database: connected, schema version 2 (this program's: 2), rights: missing "
                              "INSERT on production_records"), std::string::npos) << doctor.out;
    Admin("GRANT INSERT ON production_records TO station_" + db_);
    clitest::ProcessResult next = run({"db", "check"});
    EXPECT_EQ(next.status, 0) << next.err;
    EXPECT_NE(next.err.find("2 waiting production record(s) delivered"), std::string::npos) << next.err;
    EXPECT_EQ(run({"db", "sync"}).out, "0 records delivered, 0 waiting.\n");
    EXPECT_EQ(Rows(), 4);
    EXPECT_EQ(production::SplitLog(ReadText(dir.File("c/LOG/fertigung.log"))).size(), 4u);

    // A row or table another session holds: a bounded wait, then the failure as for a server that is down.
    const std::string shown = run({"record", "show"}).out;
    auto holding = [&](const std::string& lock, const std::vector<std::string>& args) {
        PGconn* admin = PQconnectdb(PgServer::Get().Conninfo(db_).c_str());
        PQclear(PQexec(admin, ("BEGIN; " + lock).c_str()));
        clitest::ProcessResult held = run(args);
        PQclear(PQexec(admin, "ROLLBACK"));
        PQfinish(admin);
        return held;
    };
    const clitest::ProcessResult rowHeld =
        holding("SELECT * FROM serial_counters FOR UPDATE", {"--yes", "serial", "next", "--program"});
    EXPECT_EQ(rowHeld.status, 1) << rowHeld.err;
    EXPECT_NE(rowHeld.err.find("No serial number was generated"), std::string::npos) << rowHeld.err;
    EXPECT_EQ(run({"record", "show"}).out, shown);
    const clitest::ProcessResult tableHeld = holding("LOCK TABLE production_records IN EXCLUSIVE MODE",
                                                     {"--yes", "serial", "next", "--program"});
    EXPECT_EQ(tableHeld.status, 4) << tableHeld.err;
    EXPECT_NE(tableHeld.err.find("kept at this station"), std::string::npos) << tableHeld.err;
    EXPECT_EQ(run({"db", "sync"}).status, 0);
    EXPECT_EQ(Rows(), static_cast<long>(production::SplitLog(ReadText(dir.File("c/LOG/fertigung.log"))).size()));

    // A schema newer than this program's is not written to: neither numbers, records nor backups.
    Admin("INSERT INTO kestrune_schema VALUES (" + std::to_string(production::kSchemaVersion + 1) + ")");
    const std::string counters = Admin("SELECT string_agg(last_number::text, ',') FROM serial_counters");
    const std::string beforeNewer = run({"record", "show"}).out;
    const clitest::ProcessResult newer = run({"--yes", "serial", "next", "--program"});
    EXPECT_EQ(newer.status, 1) << newer.err;
    EXPECT_NE(newer.err.find("newer than this program's"), std::string::npos) << newer.err;
    EXPECT_EQ(run({"record", "show"}).out, beforeNewer);
    EXPECT_EQ(Admin("SELECT string_agg(last_number::text, ',') FROM serial_counters"), counters);
    auto station = Open(PgServer::Get().Conninfo(db_));
    EXPECT_FALSE(station->AddRecord(Record("op", "st", Serial(9))).stored);
    station->AddBackup("ZK000009", "a.ini", "x");
    EXPECT_NE(station->Import(dir.File("c/LOG/fertigung.log")).error.find("newer"), std::string::npos);
    EXPECT_EQ(Admin("SELECT count(*) FROM backups WHERE converter_serial = 'ZK000009'"), "0");
#endif
}

} // namespace
