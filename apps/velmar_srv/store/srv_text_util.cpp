/*
 * Prepares text for people to read. One function rewrites the line-break marks that the language
 * table holds as two characters. The other turns an error number into an English sentence, first
 * from the registry's own table and then from the list here.
 */
#include "srv_text_util.h"

#include "registry/reg_api.h"
#include "zelnor/utf16.h"

std::u16string ConvertLineBreaks(std::u16string_view text) {
  std::u16string out;
  // The result never grows past the input, because each pair shrinks to one character.
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // The bound check lets a lone backslash at the end through unchanged. Of two backslashes
    // followed by "n", the first is copied because another backslash follows it, and the second
    // joins the "n", so the result is a backslash and a line feed.
    if (text[i] == u'\\' && i + 1 < text.size() && text[i + 1] == u'n') {
      out.push_back(u'\n');
      // Steps over the "n", which the next round would otherwise copy.
      ++i;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// A code known to the registry's table never reaches the switch. The tests expect texts for 0 and
// 2, which have no case here, so these two depend on that table.
std::wstring GetLastErrorText(uint32_t code) {
  // The registry's own codes keep their texts there.
  if (const char* text = zelnor::platform::RegErrorText(static_cast<long>(code))) return zelnor::Utf8ToWide(text);
  // Codes from 10004 up are Winsock's, the lower ones general Windows errors. The texts carry no
  // line end, which the tests check.
  switch (code) {
    case 1: return L"Incorrect function.";
    case 3: return L"The system cannot find the path specified.";
    case 5: return L"Access is denied.";
    case 8: return L"Not enough memory resources are available to process this command.";
    case 13: return L"The data is invalid.";
    case 32: return L"The process cannot access the file because it is being used by another process.";
    case 122: return L"The data area passed to a system call is too small.";
    case 183: return L"Cannot create a file when that file already exists.";
    case 259: return L"No more data is available.";
    case 995: return L"The I/O operation has been aborted because of either a thread exit or an application request.";
    case 1460: return L"This operation returned because the timeout period expired.";
    case 10004: return L"A blocking operation was interrupted by a call to WSACancelBlockingCall.";
    case 10013: return L"An attempt was made to access a socket in a way forbidden by its access permissions.";
    case 10022: return L"An invalid argument was supplied.";
    case 10035: return L"A non-blocking socket operation could not be completed immediately.";
    case 10038: return L"An operation was attempted on something that is not a socket.";
    case 10048: return L"Only one usage of each socket address (protocol/network address/port) is normally permitted.";
    case 10049: return L"The requested address is not valid in its context.";
    case 10050: return L"A socket operation encountered a dead network.";
    case 10051: return L"A socket operation was attempted to an unreachable network.";
    case 10053: return L"An established connection was aborted by the software in your host machine.";
    case 10054: return L"An existing connection was forcibly closed by the remote host.";
    // The compiler joins the two literals, so the blank closing the first keeps the words apart.
    case 10055:
      return L"An operation on a socket could not be performed because the system lacked sufficient buffer space "
             L"or because a queue was full.";
    case 10057:
      return L"A request to send or receive data was disallowed because the socket is not connected and (when "
             L"sending on a datagram socket using a sendto call) no address was supplied.";
    case 10058:
      return L"A request to send or receive data was disallowed because the socket had already been shut down in "
             L"that direction with a previous shutdown call.";
    case 10060:
      return L"A connection attempt failed because the connected party did not properly respond after a period of "
             L"time, or established connection failed because connected host has failed to respond.";
    case 10061: return L"No connection could be made because the target machine actively refused it.";
    case 10065: return L"A socket operation was attempted to an unreachable host.";
    case 10093:
      return L"Either the application has not called WSAStartup, or WSAStartup failed.";
    // The tests compare this text letter by letter, so both must change together.
    default: return L"Unkown Error";
  }
}
