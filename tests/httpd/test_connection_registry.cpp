// The connection table of one event loop: who is admitted, who is refused,
// and which connection gives its slot up when the table is full.

#include "connection_registry.h"

#include <QtTest>
#include <memory>
#include <vector>

using namespace zorvik::httpd;

namespace {

struct Connection : TrackedConnection
{
    bool closed = false;
    void close_now() override { closed = true; }
};

struct Client
{
    std::uint32_t address;
    int count;
    bool busy = false; // being answered rather than waiting for a request
};

} // namespace

Q_DECLARE_METATYPE(std::vector<Client>)

class TestConnectionRegistry : public QObject
{
    Q_OBJECT

private slots:
    void admission_data();
    void admission();
    void sweep_closes_what_is_past_its_deadline();
};

void TestConnectionRegistry::admission_data()
{
    QTest::addColumn<int>("capacity");
    QTest::addColumn<std::vector<Client>>("clients"); // admitted in this order
    QTest::addColumn<std::uint32_t>("newcomer");
    QTest::addColumn<bool>("admitted");
    // (index into the connections opened, in order) of the one evicted, or -1
    QTest::addColumn<int>("evicted");

    // A table of 12 holds 3 per address.
    QTest::newRow("room left") << 12 << std::vector<Client>{{1, 3}} << 2u << true << -1;
    QTest::newRow("an address at its cap, room left")
        << 12 << std::vector<Client>{{1, 3}} << 1u << false << -1;
    const std::vector<Client> full = {{1, 3}, {2, 2}, {3, 2}, {4, 2}, {5, 2}, {6, 1}};
    QTest::newRow("full, a newcomer holding none takes the oldest of the most")
        << 12 << full << 9u << true << 0;
    QTest::newRow("full, a newcomer holding one fewer than the most is refused")
        << 12 << full << 2u << false << -1;
    QTest::newRow("full, the oldest being answered, the next oldest goes")
        << 12 << std::vector<Client>{{1, 1, true}, {1, 2}, {2, 2}, {3, 2}, {4, 2}, {5, 2}, {6, 1}}
        << 9u << true << 1;
    QTest::newRow("full, all of the most being answered: refused")
        << 12 << std::vector<Client>{{1, 3, true}, {2, 2}, {3, 2}, {4, 2}, {5, 2}, {6, 1}} << 9u
        << false << -1;
    QTest::newRow("full, every address holding one: refused")
        << 4 << std::vector<Client>{{1, 1}, {2, 1}, {3, 1}, {4, 1}} << 9u << false << -1;
}

void TestConnectionRegistry::admission()
{
    QFETCH(int, capacity);
    QFETCH(std::vector<Client>, clients);
    QFETCH(std::uint32_t, newcomer);
    QFETCH(bool, admitted);
    QFETCH(int, evicted);

    AddressQuota quota(static_cast<std::size_t>(capacity));
    ConnectionRegistry table(static_cast<std::size_t>(capacity), quota);
    std::vector<std::unique_ptr<Connection>> opened;
    for (const Client& client : clients) {
        for (int i = 0; i < client.count; ++i) {
            opened.push_back(std::make_unique<Connection>());
            opened.back()->awaiting_request = !client.busy;
            QVERIFY(table.admit(*opened.back(), client.address));
        }
    }
    Connection arriving;
    QCOMPARE(table.admit(arriving, newcomer), admitted);
    for (int i = 0; i < static_cast<int>(opened.size()); ++i) {
        QCOMPARE(opened[static_cast<std::size_t>(i)]->closed, i == evicted);
    }
    // Every one leaves, the evicted one too (it has left already: harmless).
    for (auto& connection : opened) {
        table.remove(*connection);
    }
    table.remove(arriving);
    // Emptied: a whole table's worth is admitted again.
    std::vector<Connection> again(static_cast<std::size_t>(capacity));
    for (std::size_t i = 0; i < again.size(); ++i) {
        QVERIFY(table.admit(again[i], static_cast<std::uint32_t>(100 + i)));
    }
    for (auto& connection : again) {
        table.remove(connection);
    }
}

void TestConnectionRegistry::sweep_closes_what_is_past_its_deadline()
{
    AddressQuota quota(8);
    ConnectionRegistry table(8, quota);
    Connection early;
    Connection due;
    Connection late;
    early.deadline = 3;
    due.deadline = 5;
    late.deadline = 6;
    std::uint32_t address = 1;
    for (Connection* connection : {&early, &due, &late}) {
        QVERIFY(table.admit(*connection, address++));
    }
    table.sweep(5);
    QCOMPARE((std::vector<bool>{early.closed, due.closed, late.closed}),
             (std::vector<bool>{true, true, false}));
    for (Connection* connection : {&early, &due, &late}) {
        table.remove(*connection);
    }
}

QTEST_APPLESS_MAIN(TestConnectionRegistry)
#include "test_connection_registry.moc"
