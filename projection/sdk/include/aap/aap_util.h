#ifndef AAP_UTIL_H
#define AAP_UTIL_H
/*
 * SDK utilities: a doubly linked list of untyped pointers, the bounded text
 * copy, the code-to-name functions for log lines and the small XML reader.
 */
#include <aap/aap_types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------ list */

#define AAP_LIST_EMPTY 0x7D0u

typedef struct AAP_LIST_NODE {
  void* node_data; /* the element; the list never looks inside it */
  struct AAP_LIST_NODE* prev;
  struct AAP_LIST_NODE* next;
} AAP_LIST_NODE;

/* No lock of its own: every list is guarded by its owner. */
typedef struct AAP_LIST {
  AAP_LIST_NODE* head;
  uint32_t count;
  AAP_LIST_NODE* tail;
} AAP_LIST;

/* Non-zero when the element matches the key. */
typedef int (*AAP_ListCompareFn)(void* pvElement, void* pvKey);
/* Gets the address of a node's element slot; releases the element and may
 * clear the slot. Called only for elements that are not null. */
typedef void (*AAP_ListFreeFn)(void** ppvSlot);

/* Statuses: 0, 0x101 bad argument, 0x103 no memory, 0x7D0 empty list,
 * AAP_FAILURE no element matched. */
uint32_t aap_list_init(AAP_LIST** ppsList);
uint32_t aap_list_add_at_beggining(AAP_LIST* psList, void* pvData);
uint32_t aap_list_add_at_end(AAP_LIST* psList, void* pvData);
uint32_t aap_list_get_size(AAP_LIST* psList, uint32_t* puiSize);
/* Stores the first matching element, or null; 0 either way. */
uint32_t aap_list_search_data(AAP_LIST* psList, AAP_ListCompareFn fpCompare, void* pvKey,
                              void** ppvFound);
uint32_t aap_list_remove_data(AAP_LIST* psList, AAP_ListCompareFn fpCompare, void* pvKey,
                              AAP_ListFreeFn fpFree);
/* The element goes to the out pointer; only the node is freed. */
uint32_t aap_list_remove_from_beggining(AAP_LIST* psList, void** ppvData);
uint32_t aap_list_remove_from_end(AAP_LIST* psList, void** ppvData);
uint32_t aap_list_dinit(AAP_LIST** ppsList, AAP_ListFreeFn fpFree);

/* ---------------------------------------------------------- bounded copy */

/* Copies n bytes and a NUL at n, n being the source length when it is below
 * the destination size; otherwise, with refuse 1 nothing is written and 0
 * returned, with any other flag the text is cut to at most size - 1 bytes,
 * on a whole UTF-8 character. Returns n; callers compare it with the length
 * they gave to detect a refusal or a cut. */
uint32_t aap_util_buffer_copy(char* pcDst, const char* pcSrc, uint32_t uiSrcLen, uint32_t uiDstSize,
                              uint8_t uiRefuse);
/* The phone's text of len bytes as valid UTF-8 in dst (size bytes, NUL
 * ended): each malformed sequence becomes U+FFFD, and so does a NUL inside
 * it, a character the sender cut short at the end is left out, and the text
 * is cut between characters to fit size - 1 bytes. Returns the bytes
 * written before the NUL. */
uint32_t aap_util_text_copy(char* pcDst, const char* pcSrc, uint32_t uiSrcLen, uint32_t uiDstSize);
/* Makes the text in a fixed field of size bytes valid UTF-8 that ends
 * inside it (as aap_util_text_copy): a field without a NUL is cut on a whole
 * character before its last byte. Returns the text's length. */
uint32_t aap_util_text_end(char* pcField, uint32_t uiSize);

/* ---------------------------------------------------------- code names */

/* Each returns a 128-byte buffer of its own per thread, valid until the next
 * call of the same function on that thread. */
char* get_stream_req(uint32_t uiCode);
char* get_stream_state(uint32_t uiCode);
char* get_stream_type(uint32_t uiCode);
char* get_comm_event_type(uint32_t uiCode);
char* get_comm_req_type(uint32_t uiCode);
char* get_session_state(uint32_t uiCode);

/* ------------------------------------------------------------ XML reader */

#define AAP_XML_MAX_DOC_LEN 204800u
#define AAP_XML_MAX_NAME_LEN 255u
#define AAP_XML_MAX_VALUE_LEN 512u
#define AAP_XML_PATH_BUF_LEN 2560u

/* Called for every run of text with the path of the open elements ("/a/b",
 * or "" outside any element) and the trimmed value; both are valid only
 * during the call. The result is ignored. */
typedef int (*AAP_XmlHandleDataCb)(void* pvUser, const char* pcPath, const char* pcValue,
                                   uint32_t uiValueLen);

/* Walks the document once; its last byte is a terminator that is never
 * parsed. 0, 0x101 bad arguments (above 204800 bytes too), 0x103, 0x700
 * malformed markup, 0x701 end tag without or unlike its start tag, or
 * AAP_FAILURE when the name stack fails. */
uint32_t aap_util_xml_parse(const char* pcXmlBuffer, uint32_t uiBufferLen,
                            AAP_XmlHandleDataCb fpXmlHandleDataCb, void* pvUser);

/* The name of a status code of aap_types.h ("AAP_ERR_NO_MEMORY",
 * "AAP_SUCCESS", "AAP_FAILURE") or of the transport's two
 * ("AAP_TRANS_NOT_AOA"), or "unknown status" for any other value. */
const char* aap_err_name(uint32_t code);

#ifdef __cplusplus
}
#endif

#endif /* AAP_UTIL_H */
