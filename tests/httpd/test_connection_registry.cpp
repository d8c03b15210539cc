// The connection table of one event loop: who is admitted, who is held
// unread, who is refused, which connection gives its slot or its descriptor
// up, and when a held one gets its turn.

#include "connection_registry.h"

#include <QtTest>
#include <memory>
#include <vector>

using namespace zorvik::httpd;
using Admission = ConnectionRegistry::Admission;

namespace {

struct Connection : TrackedConnection
{
    bool closed = false;
    bool resumed = false;
    void close_now() override { closed = true; }
    void resume() override { resumed = true; }
};

struct Client
{
    std::uint32_t address;
    int count;
    bool busy = false; // being answered rather than waiting for a request
};

} // namespace

Q_DECLARE_METATYPE(std::vector<Client>)
Q_DECLARE_METATYPE(Admission)

class TestConnectionRegistry : public QObject
{
    Q_OBJECT

private slots:
    void admission_data();
    void admission();
    void a_held_connection_takes_the_next_slot_of_its_address();
    void sweep_closes_what_is_past_its_deadline();
};

void TestConnectionRegistry::admission_data()
{
    QTest::addColumn<int>("capacity");
    QTest::addColumn<int>("open_limit"); // connections the server may keep open, held ones too
    // Opened in this order: beyond its address's cap a client is held.
    QTest::addColumn<std::vector<Client>>("clients");
    QTest::addColumn<std::uint32_t>("newcomer");
    QTest::addColumn<Admission>("admission");
    // (index into the connections opened, in order) of the one closed, or -1
    QTest::addColumn<int>("evicted");

    // A table of 12 holds 3 per address.
    QTest::newRow("room left") << 12 << 12 << std::vector<Client>{{1, 3}} << 2u
                               << Admission::Admitted << -1;
    QTest::newRow("an address at its cap is held, not closed")
        << 12 << 24 << std::vector<Client>{{1, 3}} << 1u << Admission::Held << -1;
    QTest::newRow("an address at its cap, no descriptor to hold it with: refused")
        << 12 << 5 << std::vector<Client>{{1, 3}, {2, 2}} << 1u << Admission::Refused << -1;
    QTest::newRow("no descriptor to spare: the longest held gives its up to the table")
        << 12 << 6 << std::vector<Client>{{1, 5}, {2, 1}} << 3u << Admission::Admitted << 3;
    const std::vector<Client> full = {{1, 3}, {2, 2}, {3, 2}, {4, 2}, {5, 2}, {6, 1}};
    QTest::newRow("full, a newcomer holding none takes the oldest of the most")
        << 12 << 24 << full << 9u << Admission::Admitted << 0;
    QTest::newRow("full, a newcomer holding one fewer than the most is refused")
        << 12 << 24 << full << 2u << Admission::Refused << -1;
    QTest::newRow("full, the oldest being answered, the next oldest goes")
        << 12 << 24
        << std::vector<Client>{{1, 1, true}, {1, 2}, {2, 2}, {3, 2}, {4, 2}, {5, 2}, {6, 1}} << 9u
        << Admission::Admitted << 1;
    QTest::newRow("full, all of the most being answered: refused")
        << 12 << 24 << std::vector<Client>{{1, 3, true}, {2, 2}, {3, 2}, {4, 2}, {5, 2}, {6, 1}}
        << 9u << Admission::Refused << -1;
    QTest::newRow("full, every address holding one: refused")
        << 4 << 8 << std::vector<Client>{{1, 1}, {2, 1}, {3, 1}, {4, 1}} << 9u << Admission::Refused
        << -1;
    QTest::newRow("full, an address at its cap among the most: held, nobody evicted")
        << 12 << 24 << full << 1u << Admission::Held << -1;
}

void TestConnectionRegistry::admission()
{
    QFETCH(int, capacity);
    QFETCH(int, open_limit);
    QFETCH(std::vector<Client>, clients);
    QFETCH(std::uint32_t, newcomer);
    QFETCH(Admission, admission);
    QFETCH(int, evicted);

    AddressQuota quota(static_cast<std::size_t>(capacity));
    OpenConnections open(static_cast<std::size_t>(open_limit));
    ConnectionRegistry table(static_cast<std::size_t>(capacity), quota, open);
    std::vector<std::unique_ptr<Connection>> opened;
    for (const Client& client : clients) {
        for (int i = 0; i < client.count; ++i) {
            opened.push_back(std::make_unique<Connection>());
            opened.back()->awaiting_request = !client.busy;
            QVERIFY(table.admit(*opened.back(), client.address) != Admission::Refused);
        }
    }
    Connection arriving;
    QCOMPARE(table.admit(arriving, newcomer), admission);
    for (int i = 0; i < static_cast<int>(opened.size()); ++i) {
        QCOMPARE(opened[static_cast<std::size_t>(i)]->closed, i == evicted);
    }
    // Every one leaves, the evicted one too (it has left already: harmless).
    for (auto& connection : opened) {
        table.remove(*connection);
    }
    table.remove(arriving);
    // Emptied, the held gone too: a whole table's worth is admitted again.
    std::vector<Connection> again(static_cast<std::size_t>(capacity));
    for (std::size_t i = 0; i < again.size(); ++i) {
        QCOMPARE(table.admit(again[i], static_cast<std::uint32_t>(100 + i)), Admission::Admitted);
    }
    for (auto& connection : again) {
        table.remove(connection);
    }
}

void TestConnectionRegistry::a_held_connection_takes_the_next_slot_of_its_address()
{
    // Two loops of a server whose tables hold 12 in all: 3 per address.
    AddressQuota quota(12);
    OpenConnections open(100);
    ConnectionRegistry here(6, quota, open);
    ConnectionRegistry there(6, quota, open);
    std::vector<Connection> in_table(3);
    std::vector<Connection> held(3);
    for (Connection& connection : in_table) {
        QCOMPARE(here.admit(connection, 1), Admission::Admitted);
    }
    for (Connection& connection : held) {
        QCOMPARE(here.admit(connection, 1), Admission::Held);
    }
    Connection other;
    QCOMPARE(here.admit(other, 2), Admission::Admitted);

    // Another address leaving frees no slot of this one.
    here.remove(other);
    QCOMPARE((std::vector<bool>{held[0].resumed, held[1].resumed, held[2].resumed}),
             (std::vector<bool>{false, false, false}));
    // A slot given back goes to the longest held, in the table from then on.
    here.remove(in_table[1]);
    QCOMPARE((std::vector<bool>{held[0].resumed, held[1].resumed, held[2].resumed}),
             (std::vector<bool>{true, false, false}));
    Connection newcomer;
    QCOMPARE(here.admit(newcomer, 1), Admission::Held);
    // One held that leaves early (its client reset) is passed over.
    here.remove(held[1]);
    here.remove(held[0]);
    QCOMPARE((std::vector<bool>{held[1].resumed, held[2].resumed, newcomer.resumed}),
             (std::vector<bool>{false, true, false}));

    here.remove(in_table[0]);
    QVERIFY(newcomer.resumed);

    // A slot the other loop gives back reaches the held at the next sweep.
    here.remove(in_table[2]);
    Connection elsewhere;
    QCOMPARE(there.admit(elsewhere, 1), Admission::Admitted);
    Connection last;
    last.deadline = 10;
    QCOMPARE(here.admit(last, 1), Admission::Held);
    there.remove(elsewhere);
    QVERIFY(!last.resumed);
    here.sweep(1);
    QVERIFY(last.resumed);
    QVERIFY(!last.closed);

    for (Connection* connection : {&held[2], &newcomer, &last}) {
        here.remove(*connection);
    }
}

void TestConnectionRegistry::sweep_closes_what_is_past_its_deadline()
{
    AddressQuota quota(8);
    OpenConnections open(16);
    ConnectionRegistry table(8, quota, open);
    Connection early;
    Connection due;
    Connection late;
    early.deadline = 3;
    due.deadline = 5;
    late.deadline = 6;
    std::uint32_t address = 1;
    for (Connection* connection : {&early, &due, &late}) {
        QCOMPARE(table.admit(*connection, address++), Admission::Admitted);
    }
    // Held ones too, once their deadline has passed, and only then.
    std::vector<Connection> at_cap(2);
    for (Connection& connection : at_cap) {
        connection.deadline = 100;
        QCOMPARE(table.admit(connection, 9), Admission::Admitted);
    }
    Connection held_due;
    Connection held_late;
    held_due.deadline = 4;
    held_late.deadline = 6;
    QCOMPARE(table.admit(held_due, 9), Admission::Held);
    QCOMPARE(table.admit(held_late, 9), Admission::Held);
    table.sweep(5);
    QCOMPARE((std::vector<bool>{early.closed, due.closed, late.closed, held_due.closed,
                                held_late.closed, at_cap[0].closed}),
             (std::vector<bool>{true, true, false, true, false, false}));
    // The closed held one has left the hold: a slot given back skips it.
    table.remove(at_cap[0]);
    QCOMPARE((std::vector<bool>{held_due.resumed, held_late.resumed}),
             (std::vector<bool>{false, true}));
    for (Connection* connection :
         {&early, &due, &late, &held_due, &held_late, &at_cap[0], &at_cap[1]}) {
        table.remove(*connection);
    }
}

QTEST_APPLESS_MAIN(TestConnectionRegistry)
#include "test_connection_registry.moc"
