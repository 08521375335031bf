#pragma once
// Control XML of the bus: objects, their exact renderings and the parser.
// Every toXML returns a new char array (caller delete[]s it) of at most
// 1024 characters; a rendering that would be longer gives the empty text
// (logged). A node-list reply (NBUSXML type 2, id 2) is the exception: it
// names every node, up to the bus's message bound (nbus.max_msg_len).
// Attribute values and texts are escaped (& < > " ').
#include <vector>

enum XMLKind { XML_NODE = 0, XML_NODEBUS = 1, XML_ARGUMENT = 2, XML_EVENT = 3, XML_COMMAND = 4,
               XML_TESTCASE = 5 };

enum NodeBusRequest { NBUS_REQ_JOIN = 0, NBUS_REQ_DROP = 1, NBUS_REQ_LIST = 2,
                      NBUS_REQ_SET_DEFAULT = 3 };

#define NBUS_XML_MAX 1024
#define NBUS_XML_DECL "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"

extern const char* CMD_STR_TABLE[22];
extern const char* EVT_STR_TABLE[9];
extern const char* FORMAT_STR_TABLE[5];
extern const char* ERROR_STR_TABLE[2];

#define CMD_TYPE_NONE 22
#define EVT_TYPE_NONE 9

// Objects of one kind form circular lists headed by a sentinel of their class.
class IXML {
 public:
  explicit IXML(int kind) : kind(kind), prev(this), next(this) {}
  virtual ~IXML() {}
  virtual char* toXML() = 0;

  int kind;
  IXML* prev;
  IXML* next;

  // On a list's sentinel: appends an item, deletes every item.
  void append(IXML* item);
  void deleteList();
};

class NodeXML : public IXML {
 public:
  NodeXML();
  explicit NodeXML(const char* name);
  char* toXML() override;
  char name[65];
};

class NBUSXML : public IXML {
 public:
  NBUSXML();
  ~NBUSXML() override;
  char* toXML() override;

  void setNode(const char* node);
  void addNode(const char* name);
  std::vector<const NodeXML*> nodes() const;
  // The buffer attribute as "%p" text and back.
  void setSharedBufferAddr(char* address);
  char* getSharedBufferAddr();
  // The buffer attribute as an opaque request token ("0x%08x").
  void setSharedBufferToken(unsigned token);
  unsigned getSharedBufferToken() const;  // 0 when it is not such a text

  int type;
  int id;
  int syncid;  // -1 when absent
  char buffer[16];
  char node[65];
  char ip[17];
  int port;
  int childCount;

 private:
  NodeXML mChildren;  // sentinel
};

class ArgumentXML : public IXML {
 public:
  ArgumentXML();
  char* toXML() override;
  char name[65];
  char value[129];
};

class CommandXML : public IXML {
 public:
  CommandXML();
  ~CommandXML() override;
  char* toXML() override;
  char* toFullXML();  // with the declaration in front
  void addArgument(const char* name, const char* value);
  std::vector<const ArgumentXML*> arguments() const;

  int type;  // index into CMD_STR_TABLE; 22 none
  int argumentCount;
  int time;

 private:
  char* render(bool full);
  ArgumentXML mArguments;  // sentinel
};

class EventXML : public IXML {
 public:
  EventXML();
  ~EventXML() override;
  char* toXML() override;

  int type;    // index into EVT_STR_TABLE; 9 none
  int format;  // index into FORMAT_STR_TABLE
  int length;
  int id;      // 0 "SYS", 1 "CMD", or a number
  int res;
  CommandXML* command;  // owned, may be null
};

class TestCaseXML : public IXML {
 public:
  TestCaseXML();
  ~TestCaseXML() override;
  char* toXML() override;
  void addCommand(CommandXML* command);  // takes ownership
  std::vector<const CommandXML*> commands() const;

  int id;
  int repeat;
  int commandCount;

 private:
  CommandXML mCommands;  // sentinel
};

struct _xmlDoc;
struct _xmlNode;

class XMLParser {
 public:
  // A new parser (caller deletes it), or null without memory; the first
  // call sets up libxml2.
  static XMLParser* getInstance();
  // The object for the document (caller owns it), or null. No DTD is loaded,
  // no entity substituted, no network used.
  IXML* parseXML(const char* data, int length);
  CommandXML* parseCommandXml(_xmlDoc* doc, _xmlNode* element);
  TestCaseXML* parseTestCaseXML(_xmlDoc* doc, _xmlNode* element);

 private:
  XMLParser() {}
};

// Escapes & < > " ' of `in` into out (size bytes); false when it does not fit.
bool nbusXmlEscape(const char* in, char* out, unsigned size);
