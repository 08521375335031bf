// The SDK's small XML reader: one pass, a stack of open element names, and
// a report of every run of text with the path of its enclosing elements.
#include <aap/aap_util.h>

#include <cstdlib>
#include <cstring>

#include "sdk_log.h"

namespace {

const char kTag[] = "AAP_XML";
#define XML_LOG(level, ...) SDK_LOG(level, kSdkUtilModule, kTag, __VA_ARGS__)

void free_name(void** slot) {
  free(*slot);
  *slot = nullptr;
}

bool is_blank(char c) { return c == ' ' || c == '\n'; }

// Position of the first '>' in [from, end), or end when none comes before
// the last byte (a '>' on the last byte itself does not count).
size_t find_close(const char* buf, size_t from, size_t end) {
  for (size_t i = from; i < end; i++) {
    if (buf[i] == '>') return i;
  }
  return end;
}

// Builds "/outer/.../inner" into path; false when it does not fit.
bool build_path(const AAP_LIST* stack, char* path, size_t size) {
  size_t used = 0;
  path[0] = '\0';
  for (const AAP_LIST_NODE* n = stack->head; n; n = n->next) {
    const char* name = static_cast<const char*>(n->node_data);
    size_t len = strlen(name);
    if (used + 1 + len + 1 > size) return false;
    path[used++] = '/';
    memcpy(path + used, name, len);
    used += len;
    path[used] = '\0';
  }
  return true;
}

struct Parser {
  const char* buf;
  size_t end;  // the last byte, never parsed
  AAP_LIST* stack;
  AAP_XmlHandleDataCb cb;
  void* user;
  char path[AAP_XML_PATH_BUF_LEN];
  char value[AAP_XML_MAX_VALUE_LEN + 1];
  bool element_seen;  // a start tag was read

  uint32_t invalid(const char* line) {
    XML_LOG(1, "%s", line);
    XML_LOG(1, "Invalid tag\n");
    return AAP_XML_ERROR_INVALID_TAG;
  }
  uint32_t end_of_buffer() { return invalid("End of buffer reached. Invalid Tag\n"); }

  // One markup item starting at pos ('<'); on success pos is just past it.
  uint32_t markup(size_t& pos) {
    const char kind = buf[pos + 1];
    if (kind == '?') {
      size_t close = find_close(buf, pos + 2, end);
      if (close >= end) return end_of_buffer();
      if (buf[close - 1] != '?') return invalid("Invalid Prolog\n");
      XML_LOG(4, "Found prolog info\n");
      pos = close + 1;
      return AAP_SUCCESS;
    }
    if (kind == '!') {
      for (size_t i = pos + 2; i < pos + 4; i++) {
        if (i >= end) return end_of_buffer();
        if (buf[i] != '-') return invalid("Invalid Comment\n");
      }
      size_t i = pos + 4;
      for (;; i++) {
        if (i >= end) return end_of_buffer();
        if (buf[i] == '>' && i >= pos + 6 && buf[i - 1] == '-' && buf[i - 2] == '-') break;
      }
      XML_LOG(4, "Found Comment\n");
      pos = i + 1;
      return AAP_SUCCESS;
    }
    if (kind == '/') {
      size_t close = find_close(buf, pos + 2, end);
      if (close >= end) return end_of_buffer();
      const char* name = buf + pos + 2;
      size_t len = close - (pos + 2);
      void* open = nullptr;
      if (aap_list_remove_from_end(stack, &open) != AAP_SUCCESS || !open) {
        XML_LOG(1, "No tags were in the list\n");
        return AAP_INVALID_XML_FILE;
      }
      // The end tag need only be a leading part of the open name, so a start
      // tag carrying attributes is closed by its plain name.
      const char* open_name = static_cast<const char*>(open);
      if (strlen(open_name) < len || memcmp(name, open_name, len) != 0) {
        XML_LOG(1, "Opening and ending tag mismatch. Expected = </%s>\n", open_name);
        free(open);
        return AAP_INVALID_XML_FILE;
      }
      XML_LOG(4, "Valid <%s> close tag\n", open_name);
      free(open);
      pos = close + 1;
      return AAP_SUCCESS;
    }
    size_t close = find_close(buf, pos + 1, end);
    if (close >= end) return end_of_buffer();
    element_seen = true;
    if (buf[close - 1] == '/') {
      XML_LOG(2, "Empty tag value\n");
      pos = close + 1;
      return AAP_SUCCESS;
    }
    char* name = static_cast<char*>(calloc(1, AAP_XML_MAX_NAME_LEN + 1));
    if (!name) {
      XML_LOG(1, "Failed to allocate memory\n");
      return AAP_ERR_NO_MEMORY;
    }
    size_t len = close - (pos + 1);
    if (len > AAP_XML_MAX_NAME_LEN) len = AAP_XML_MAX_NAME_LEN;
    memcpy(name, buf + pos + 1, len);
    uint32_t rc = aap_list_add_at_end(stack, name);
    if (rc != AAP_SUCCESS) {
      XML_LOG(1, "Failed to add %s at the end. Err:%d\n", name, (int)rc);
      free(name);
      return AAP_FAILURE;
    }
    XML_LOG(4, "Success in adding <%s> at the end.\n", name);
    pos = close + 1;
    return AAP_SUCCESS;
  }

  // The text after a markup item, up to the next '<' or the end.
  void text(size_t& pos) {
    size_t first = end, last = end;
    size_t i = pos;
    for (; i < end && buf[i] != '<'; i++) {
      if (is_blank(buf[i])) continue;
      if (first == end) first = i;
      last = i;
    }
    pos = i;
    // Text that runs into the end of the document was cut there: it is no
    // value.
    if (first == end || i >= end) return;
    size_t len = last - first + 1;
    if (len > AAP_XML_MAX_VALUE_LEN) len = AAP_XML_MAX_VALUE_LEN;
    memcpy(value, buf + first, len);
    value[len] = '\0';
    if (!build_path(stack, path, sizeof path)) {
      XML_LOG(1, "Element path longer than %u bytes. Value not reported\n", AAP_XML_PATH_BUF_LEN - 1);
      return;
    }
    XML_LOG(3, "%s = %s\n", path, value);
    cb(user, path, value, (uint32_t)len);
  }

  uint32_t run() {
    size_t pos = 0;
    while (pos < end) {
      char next = buf[pos + 1];
      if (buf[pos] != '<' || next == ' ' || next == '\n' || next == '<' || next == '>') {
        return invalid("Invalid XML file\n");
      }
      uint32_t rc = markup(pos);
      if (rc != AAP_SUCCESS) return rc;
      text(pos);
    }
    // A document that ends inside an element, or before its first one, was
    // cut short.
    if (stack->head != nullptr || !element_seen) return end_of_buffer();
    return AAP_SUCCESS;
  }
};

}  // namespace

extern "C" uint32_t aap_util_xml_parse(const char* pcXmlBuffer, uint32_t uiBufferLen,
                                       AAP_XmlHandleDataCb fpXmlHandleDataCb, void* pvUser) {
  if (!pcXmlBuffer || uiBufferLen == 0 || uiBufferLen > AAP_XML_MAX_DOC_LEN || !fpXmlHandleDataCb) {
    XML_LOG(1, "Invalid input argument: pcXmlBuffer=%p, uiBufferLen=%u, fpXmlHandleDataCb=%p\n",
            (const void*)pcXmlBuffer, uiBufferLen, (void*)fpXmlHandleDataCb);
    return AAP_ERR_INVALID_PARAMS;
  }
  // Two fixed buffers of a few kilobytes: off the caller's stack.
  Parser* p = static_cast<Parser*>(calloc(1, sizeof(Parser)));
  if (!p) {
    XML_LOG(1, "Failed to allocate memory\n");
    return AAP_ERR_NO_MEMORY;
  }
  p->buf = pcXmlBuffer;
  p->end = uiBufferLen - 1;
  p->cb = fpXmlHandleDataCb;
  p->user = pvUser;
  uint32_t rc = aap_list_init(&p->stack);
  if (rc != AAP_SUCCESS) {
    XML_LOG(1, "Failed to initialize the list. Err:%d\n", (int)rc);
    free(p);
    return AAP_FAILURE;
  }
  rc = p->run();
  uint32_t drc = aap_list_dinit(&p->stack, free_name);
  if (drc != AAP_SUCCESS) {
    XML_LOG(1, "Failed to de-initialize the list. Err:%d\n", (int)drc);
    if (rc == AAP_SUCCESS) rc = AAP_FAILURE;
  } else {
    XML_LOG(4, "Successfully de-initialized the pathlist\n");
  }
  free(p);
  return rc;
}
