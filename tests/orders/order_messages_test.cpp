/*
 * Drives CallWaiter, OrderComment, WaiterComment and DishComment through OrderFixture's context
 * against the POS simulator, and checks four things: the exact requests it receives, the files
 * written under Reserv and Messages, the rows handed to the recording store, and the log lines.
 * The reply switches inject per-command server errors, omitted reply attributes and dropped
 * requests. The fixture clock is fixed, so file names and first lines are fixed too. Within one
 * test, sim_->ClearRequests() must come before requests are counted again, because the simulator
 * keeps every request of the test.
 */
#include "orders/order_messages.h"

#include "order_fixture.h"
#include "orders/message_files.h"

namespace dinerva::orders_test {
namespace {

using OrderMessagesTest = OrderFixture;
using Strings = std::vector<std::string>;

// The fixture clock's moment as it appears in message file names: year, month, day, hour, minute
// and second joined by underscores, none zero-padded.
const char kStamp[] = "2024_3_5_9_7_4";
// The first line of every message and reservation file: the same moment with slashes in the date,
// then hour:minute.second, ended by CRLF.
const char kFirst[] = "2024/3/5 9:7.4\r\n";

// The attribute `name` of the Velk7CMD element of a request.
std::string CommandAttr(const std::string& request, const std::string& name) {
  // Parsing the request decodes escaped characters, so callers compare plain values. A request
  // that does not parse, or an absent attribute, yields a marker text instead, which then appears
  // in the failure message.
  DomDocument doc;
  if (!doc.LoadText(request)) return "<not well-formed>";
  return doc.RootElement().Children().Item(0).AttrValue(name).value_or("<absent>");
}

// The message text is the table, ': ', then everything after the second semicolon (semicolons
// included) and one trailing blank. For example, '9002;3;Please come;now' gives '3: Please
// come;now '.
TEST_F(OrderMessagesTest, CallWaiterSendsTheMessageWithATrailingBlank) {
  CallWaiter(Context(), "9002;3;Please come;now");
  ASSERT_EQ(Requests("WaiterMessage").size(), 1u);
  EXPECT_EQ(Requests("WaiterMessage")[0],
            "<?xml version=\"1.0\" encoding=\"utf-8\"?><Velk7Query><Velk7CMD CMD=\"WaiterMessage\" "
            "EmployeeID=\"9002\" MessageText=\"3: Please come;now \" TimeToLive=\"300\"/>"
            "</Velk7Query>");
  EXPECT_NE(LogText().find("Call for waiter 9002 for table 3 sent"), std::string::npos);
  // A refused or dropped call is only logged.
  switches_.SetError("WaiterMessage", "Employee unknown");
  CallWaiter(Context(), "1;3;x");
  EXPECT_NE(LogText().find("Error on CallWaiter: Employee unknown"), std::string::npos);
  // Clear removes the error, so only the drop applies to the next call.
  switches_.Clear();
  // Drop makes the request fail at the transport level. The log then shows the CallWaiterRes line
  // rather than a server error text.
  switches_.Drop("WaiterMessage");
  CallWaiter(Context(), "1;3;x");
  EXPECT_NE(LogText().find("CallWaiter: CallWaiterRes: "), std::string::npos);
}

// The values are made of XML special characters and are checked by parsing the request back, so
// the test holds whatever escaping is used. In the order comment, the text ends at the next
// semicolon and ';ignored' is not sent.
TEST_F(OrderMessagesTest, SpecialCharactersReachThePosExactly) {
  const std::string text = "A & B <c> \"d\" 'e'";
  CallWaiter(Context(), "90&01;T<1;" + text);
  OrderComment(Context(), "5001;7001;" + text + ";ignored");
  EXPECT_EQ(CommandAttr(Requests("WaiterMessage")[0], "MessageText"), "T<1: " + text + " ");
  EXPECT_EQ(CommandAttr(Requests("WaiterMessage")[0], "EmployeeID"), "90&01");
  EXPECT_EQ(CommandAttr(Requests("UpdateOrder")[0], "NonPersistentComment"), text);
}

// The answer starts with 'OK:' on success and is 'ERR:' plus a reason otherwise. Only the third
// field is sent as the comment; 'extra' after the next semicolon is dropped.
TEST_F(OrderMessagesTest, OrderCommentSendsTheCommentUpToItsSemicolon) {
  EXPECT_EQ(OrderComment(Context(), "5001;7001;no onion;extra").substr(0, 3), "OK:");
  // This request declares UTF-8 in upper case and closes its element with an end tag, unlike the
  // WaiterMessage request. The comparison is exact, so both forms matter.
  EXPECT_EQ(Requests("UpdateOrder")[0],
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Velk7Query><Velk7CMD CMD=\"UpdateOrder\" "
            "Visit=\"5001\" OrderIdent=\"7001\" NonPersistentComment=\"no onion\"></Velk7CMD>"
            "</Velk7Query>");
  // A reply without SessionID is answered as a wrong parameter list.
  switches_.Omit("UpdateOrder", "SessionID");
  EXPECT_EQ(OrderComment(Context(), "5001;7001;x"), "ERR:Wrong parameter list");
  switches_.SetError("UpdateOrder", "Order closed");
  EXPECT_EQ(OrderComment(Context(), "5001;7001;x"), "ERR:Order closed");
  switches_.Clear();
  switches_.Drop("UpdateOrder");
  // A dropped request yields a fixed connection error answer, not an empty one.
  EXPECT_EQ(OrderComment(Context(), "5001;7001;x"), "ERR:Server connection error");
}

// Missing trailing fields are empty: a waiter call without a message still goes out; an
// empty message still ends a waiter message or a dish comment.
TEST_F(OrderMessagesTest, LinesWithFewerFieldsTakeTheMissingOnesAsEmpty) {
  const struct {
    const char* line;
    const char* employee;
    // The table, ': ', the empty message and the trailing blank give two blanks after the colon.
    // With no table field at all, the text starts directly with ':'.
    const char* text;  // MessageText
  } calls[] = {
      {"9001;4", "9001", "4:  "},
      {"9001;4;", "9001", "4:  "},
      {"9001", "9001", ":  "},
      {"", "", ":  "},
  };
  // Requests are cleared on each pass, so exactly one WaiterMessage is counted per line.
  for (const auto& c : calls) {
    sim_->ClearRequests();
    CallWaiter(Context(), c.line);
    const Strings sent = Requests("WaiterMessage");
    ASSERT_EQ(sent.size(), 1u) << c.line;
    EXPECT_EQ(CommandAttr(sent[0], "EmployeeID"), c.employee) << c.line;
    EXPECT_EQ(CommandAttr(sent[0], "MessageText"), c.text) << c.line;
  }
  sim_->ClearRequests();
  // An order comment line with only two fields still sends UpdateOrder, with an empty comment.
  OrderComment(Context(), "5001;7001");
  const Strings comments = Requests("UpdateOrder");
  ASSERT_EQ(comments.size(), 1u);
  EXPECT_EQ(CommandAttr(comments[0], "Visit"), "5001");
  EXPECT_EQ(CommandAttr(comments[0], "NonPersistentComment"), "");

  sim_->ClearRequests();
  // The message is the fifth field of a waiter comment and the eighth of a dish comment. When it
  // is missing or empty, as in these four lines, nothing is sent, written or stored, and no line
  // is logged as having too few fields.
  WaiterComment(Context(), "9001;Anna;3;1");
  DishComment(Context(), "9001;Anna;1001;Soup;5;3;guest");
  WaiterComment(Context(), "9001;Anna;3;1;");  // empty message
  DishComment(Context(), "9001;Anna;1001;Soup;5;3;guest;");
  EXPECT_TRUE(Commands().empty());
  EXPECT_TRUE(FilesIn("Messages").empty());
  EXPECT_TRUE(store_.waiter_rows.empty());
  EXPECT_TRUE(store_.dish_rows.empty());
  EXPECT_EQ(LogText().find("too few fields"), std::string::npos);
}

// A waiter call whose message starts with 'reserv:' is a reservation. Its parameters are
// &-separated key=value pairs: wn fills the waiter name, rtb the table to reserve, rd the date, rt
// the time and ds the description.
TEST_F(OrderMessagesTest, ReservationWritesItsFileSendsTwoMessagesAndStoresTheRow) {
  CallWaiter(Context(), "9001;5;reserv:wn=Анна&rtb=12&rd=08/03/2024&rt=19:30:00&ds=");
  // The file goes to Reserv and is named after the employee, the calling table and the stamp.
  const std::string file = std::string("Reserv/ReservMsg_9001_5_") + kStamp + ".txt";
  EXPECT_EQ(Read(file), std::string(kFirst) +
                            "Официант: Анна (9001)\r\nОт стола: 5\r\nРезервируется стол: 12\r\n"
                            "На дату: 08/03/2024 19:30:00\r\nКомментарий: \r\n");
  // Two messages go out. The first is a summary with the clock time, the reserved table, and the
  // date and time; the second is the raw parameter text. Both keep the 'table: ' prefix and the
  // trailing blank.
  const Strings messages = Requests("WaiterMessage");
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(CommandAttr(messages[0], "MessageText"),
            "5: 09:07:04: Резервируется стол: 12\r\nНа дату: 08/03/2024 19:30:00\r\n ");
  EXPECT_EQ(CommandAttr(messages[1], "MessageText"),
            "5: wn=Анна&rtb=12&rd=08/03/2024&rt=19:30:00&ds= ");
  // The row holds the waiter ID as a number and the tables, date and time as the texts given.
  // added_at comes from the fixture clock, hence hour 9.
  ASSERT_EQ(store_.reservation_rows.size(), 1u);
  const ReservationRow& r = store_.reservation_rows[0];
  EXPECT_EQ(r.waiter_id, 9001);
  EXPECT_EQ(r.waiter_name, "Анна");
  EXPECT_EQ(r.table_from, "5");
  EXPECT_EQ(r.table_to_reserve, "12");
  EXPECT_EQ(r.reserve_date, "08/03/2024");
  EXPECT_EQ(r.reserve_time, "19:30:00");
  EXPECT_EQ(r.description, "");
  EXPECT_EQ(r.added_at.hour, 9);

  // A description adds its line to the summary.
  sim_->ClearRequests();
  // Missing keys are empty: with no rd and no rt, 'На дату:' is followed by a blank, then the
  // empty date and time joined by a blank. A non-empty ds adds the Комментарий line, which the
  // first summary lacked.
  CallWaiter(Context(), "9001;5;reserv:rtb=12&ds=у окна");
  EXPECT_EQ(CommandAttr(Requests("WaiterMessage")[0], "MessageText"),
            "5: 09:07:04: Резервируется стол: 12\r\nНа дату:  \r\nКомментарий: у окна\r\n ");
}

// The fields are waiter ID, name, table, comment flag and message. The name is trimmed of
// surrounding blanks, and the message runs to the end of the line, semicolons included.
TEST_F(OrderMessagesTest, WaiterCommentFileAndRow) {
  // "✓" has no windows-1251 form: lost in the lines that pass through it, kept raw in the
  // others.
  WaiterComment(Context(), "9001; Анна ✓ ;5✓;1;Нужна помощь;срочно ✓");
  const std::string file = std::string("Messages/WtMsg_9001_5✓_") + kStamp + ".txt";
  // Only the table line lost its ✓ to '?'. The file keeps the message's semicolon, while the
  // stored row turns it into a newline.
  EXPECT_EQ(Read(file), std::string(kFirst) +
                            "Официант(ID): 9001\r\nОфициант: Анна ✓\r\nОт стола: 5?\r\n"
                            "Сообщение:\r\nНужна помощь;срочно ✓");
  ASSERT_EQ(store_.waiter_rows.size(), 1u);
  const WaiterMessageRow& r = store_.waiter_rows[0];
  EXPECT_EQ(r.waiter_id, 9001);
  EXPECT_EQ(r.table_id, "5✓");
  EXPECT_EQ(r.waiter_name, "Анна ✓");
  EXPECT_EQ(r.message_text, "Нужна помощь\nсрочно ✓");
  EXPECT_EQ(r.comment_flag, 1);
  // message_date is the fixture clock's moment, whose seconds are 4.
  EXPECT_EQ(r.message_date.second, 4);
}

// The fields are waiter ID, waiter name, dish ID, dish name, mark, table, sender and message. The
// file name uses the table (7), not the dish.
TEST_F(OrderMessagesTest, DishCommentFileAndRow) {
  DishComment(Context(), "9001;Анна;1003;Стейк;5;7;гость;Отлично;спасибо");
  const std::string file = std::string("Messages/DishCmnt_9001_7_") + kStamp + ".txt";
  EXPECT_EQ(Read(file), std::string(kFirst) +
                            "Официант(ID): 9001\r\nОфициант: Анна\r\nОт: гость\r\nОт стола: 7\r\n"
                            "Блюдо(ID): 1003\r\nБлюдо: Стейк\r\nРейтинг: 5\r\nСообщение:\r\n"
                            "Отлично;спасибо");
  ASSERT_EQ(store_.dish_rows.size(), 1u);
  const DishCommentRow& r = store_.dish_rows[0];
  EXPECT_EQ(r.waiter_id, 9001);
  EXPECT_EQ(r.dish_id, 1003);
  EXPECT_EQ(r.mark, 5);
  EXPECT_EQ(r.dish_name, "Стейк");
  EXPECT_EQ(r.message_from, "гость");
  // Unlike a waiter comment's row, the dish row keeps the semicolon.
  EXPECT_EQ(r.message_text, "Отлично;спасибо");
}

// The three comments share one second. Instead of overwriting the first file, the second and third
// get _2 and _3 before .txt, and the first file still ends with 'first'.
TEST_F(OrderMessagesTest, MessagesWithinOneSecondAllSurvive) {
  WaiterComment(Context(), "9001;Anna;5;0;first");
  WaiterComment(Context(), "9001;Anna;5;0;second");
  WaiterComment(Context(), "9001;Anna;5;0;third");
  const std::string base = std::string("WtMsg_9001_5_") + kStamp;
  EXPECT_EQ(FilesIn("Messages"), (Strings{base + ".txt", base + "_2.txt", base + "_3.txt"}));
  EXPECT_EQ(Read("Messages/" + base + ".txt").substr(Read("Messages/" + base + ".txt").size() - 5),
            "first");
  EXPECT_EQ(store_.waiter_rows.size(), 3u);
}

// '../../x' becomes six underscores then x, and 'a/b\c:d' becomes 'a_b_c_d'. The file's text still
// holds the ID exactly as given.
TEST_F(OrderMessagesTest, UnsafeNamePiecesStayInTheFolderWithTheTextUnchanged) {
  WaiterComment(Context(), "../../x;Anna;a/b\\c:d;0;hello");
  EXPECT_EQ(FilesIn("Messages"),
            (Strings{std::string("WtMsg_______x_a_b_c_d_") + kStamp + ".txt"}));
  EXPECT_NE(Read(std::string("Messages/WtMsg_______x_a_b_c_d_") + kStamp + ".txt")
                .find("Официант(ID): ../../x\r\n"),
            std::string::npos);
  // A 200-character piece is cut to 64. Blanks, Cyrillic letters and the dot in 'Стол 2.5' pass
  // unchanged.
  EXPECT_EQ(SafeNamePiece(std::string(200, 'a')).size(), 64u);
  EXPECT_EQ(SafeNamePiece("Стол 2.5"), "Стол 2.5");
  // The waiter ID is not a number: the file is written, the row is not.
  EXPECT_TRUE(store_.waiter_rows.empty());
  EXPECT_NE(LogText().find("WaiterComment: Error: the waiter ID '../../x' is not a number"),
            std::string::npos);
  // The non-numeric dish ID and mark each get their own log line. The file is still written, which
  // makes two files in Messages, but no row is stored.
  DishComment(Context(), "9001;Anna;soup;Soup;five;3;me;good");
  EXPECT_TRUE(store_.dish_rows.empty());
  EXPECT_NE(LogText().find("the dish ID 'soup' is not a number"), std::string::npos);
  EXPECT_NE(LogText().find("the mark 'five' is not a number"), std::string::npos);
  EXPECT_EQ(FilesIn("Messages").size(), 2u);
}

// A plain file named Messages stands where the folder should be, so creating the message file
// fails. The failure is logged, and the row still reaches the store.
TEST_F(OrderMessagesTest, FileThatCannotBeCreatedIsLoggedAndTheRowStillStored) {
  fs::remove_all(root_ / "Messages");
  Write("Messages", "a file where the folder should be");
  WaiterComment(Context(), "9001;Anna;5;0;hello");
  EXPECT_NE(LogText().find("WaiterComment: Error: "), std::string::npos);
  EXPECT_EQ(store_.waiter_rows.size(), 1u);
}

}  // namespace
}  // namespace dinerva::orders_test
