// The connection table of one event loop: who is admitted and who is told
// to come back, that a slot given back is taken again, and which
// connections the sweep closes.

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
    void close_now() override { closed = true; }
};

struct Client
{
    std::uint32_t address;
    int count;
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
    void a_slot_given_back_is_taken_again();
    void sweep_closes_what_is_past_its_deadline();
};

void TestConnectionRegistry::admission_data()
{
    QTest::addColumn<int>("capacity");
    QTest::addColumn<std::vector<Client>>("clients"); // all admitted, in this order
    QTest::addColumn<std::uint32_t>("newcomer");
    QTest::addColumn<Admission>("admission");

    // A table of 24 holds 3 per address (an eighth) once 6 (a quarter) are taken.
    QTest::newRow("room left") << 24 << std::vector<Client>{{1, 2}} << 1u << Admission::Admitted;
    QTest::newRow("an address at its cap, a quarter free")
        << 24 << std::vector<Client>{{1, 3}} << 1u << Admission::Admitted;
    QTest::newRow("an address at its cap, a quarter taken")
        << 24 << std::vector<Client>{{1, 3}, {2, 3}} << 1u << Admission::AddressAtCap;
    QTest::newRow("another address beside one at its cap")
        << 24 << std::vector<Client>{{1, 3}, {2, 3}} << 3u << Admission::Admitted;
    QTest::newRow("one address took the first quarter, and no more")
        << 24 << std::vector<Client>{{1, 6}} << 1u << Admission::AddressAtCap;
    QTest::newRow("one address took the first quarter, another comes")
        << 24 << std::vector<Client>{{1, 6}} << 2u << Admission::Admitted;
    // Full, whoever holds the slots: nobody is pushed out for a newcomer.
    const std::vector<Client> full = {{1, 3}, {2, 3}, {3, 3}, {4, 3},
                                      {5, 3}, {6, 3}, {7, 3}, {8, 3}};
    QTest::newRow("full, a new address") << 24 << full << 9u << Admission::TableFull;
    QTest::newRow("full, an address at its cap") << 24 << full << 1u << Admission::TableFull;
    // Five addresses at their cap leave three eighths to the rest.
    const std::vector<Client> five = {{1, 3}, {2, 3}, {3, 3}, {4, 3}, {5, 3}};
    QTest::newRow("five at their cap, a sixth address") << 24 << five << 6u << Admission::Admitted;
    // The smallest table still gives each address a slot.
    QTest::newRow("a table of 4: one per address")
        << 4 << std::vector<Client>{{1, 1}} << 1u << Admission::AddressAtCap;
    QTest::newRow("a table of 4, another address")
        << 4 << std::vector<Client>{{1, 1}} << 2u << Admission::Admitted;
}

void TestConnectionRegistry::admission()
{
    QFETCH(int, capacity);
    QFETCH(std::vector<Client>, clients);
    QFETCH(std::uint32_t, newcomer);
    QFETCH(Admission, admission);

    ConnectionRegistry table(static_cast<std::size_t>(capacity));
    std::vector<std::unique_ptr<Connection>> opened;
    for (const Client& client : clients) {
        for (int i = 0; i < client.count; ++i) {
            opened.push_back(std::make_unique<Connection>());
            QCOMPARE(table.admit(*opened.back(), client.address), Admission::Admitted);
        }
    }
    Connection arriving;
    QCOMPARE(table.admit(arriving, newcomer), admission);
    // A refusal closes nobody in the table.
    for (const auto& connection : opened) {
        QVERIFY(!connection->closed);
    }
    // Every one leaves; the refused one was never in: harmless.
    for (auto& connection : opened) {
        table.remove(*connection);
    }
    table.remove(arriving);
    // Emptied: a whole table's worth is admitted again.
    std::vector<Connection> again(static_cast<std::size_t>(capacity));
    for (std::size_t i = 0; i < again.size(); ++i) {
        QCOMPARE(table.admit(again[i], static_cast<std::uint32_t>(100 + i)), Admission::Admitted);
    }
    for (auto& connection : again) {
        table.remove(connection);
    }
}

void TestConnectionRegistry::a_slot_given_back_is_taken_again()
{
    ConnectionRegistry table(16); // 2 per address once 4 are taken
    std::vector<Connection> others(3);
    std::uint32_t other = 2;
    for (Connection& connection : others) {
        QCOMPARE(table.admit(connection, other++), Admission::Admitted);
    }
    std::vector<Connection> first(2);
    for (Connection& connection : first) {
        QCOMPARE(table.admit(connection, 1), Admission::Admitted);
    }
    Connection third;
    QCOMPARE(table.admit(third, 1), Admission::AddressAtCap);
    table.remove(first[0]);
    QCOMPARE(table.admit(third, 1), Admission::Admitted);
    // Removed from the middle, the others keep theirs; and out once only.
    table.remove(first[0]);
    Connection fourth;
    QCOMPARE(table.admit(fourth, 1), Admission::AddressAtCap);
    table.remove(first[1]);
    table.remove(third);
    QCOMPARE(table.admit(fourth, 1), Admission::Admitted);
    table.remove(fourth);
    for (Connection& connection : others) {
        table.remove(connection);
    }
}

void TestConnectionRegistry::sweep_closes_what_is_past_its_deadline()
{
    ConnectionRegistry table(8);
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
    table.sweep(5);
    QCOMPARE((std::vector<bool>{early.closed, due.closed, late.closed}),
             (std::vector<bool>{true, true, false}));
    // One that left before the sweep is not touched.
    table.remove(late);
    late.deadline = 0;
    table.sweep(7);
    QVERIFY(!late.closed);
    for (Connection* connection : {&early, &due}) {
        table.remove(*connection);
    }
}

QTEST_APPLESS_MAIN(TestConnectionRegistry)
#include "test_connection_registry.moc"
