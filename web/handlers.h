// The configurator's page handlers, one per page; the server's route table
// names them. Each checks its method first (AllowMethods), then calls its
// page function, which runs at most one operation, and answers with the Page
// it returns (Answer in web/page_framework.h: the redirect that an operation
// asked for, or the page rendered once). Posted forms run once (RunOnce).
#pragma once

#include "web/page_framework.h"

namespace qor::web {

// First execution, logoff, help, about.
void handlerFirstExecution(const Request& request, Response& response);
void handlerLogoff(const Request& request, Response& response);
void handlerHelp(const Request& request, Response& response);
void handlerAbout(const Request& request, Response& response);

// Mailbox list and its operations; transfers; logs; manual send.
void handlerIndex(const Request& request, Response& response);
void handlerTransfers(const Request& request, Response& response);
void handlerLogs(const Request& request, Response& response);
void handlerSend(const Request& request, Response& response);

// Editors: settings, keys, mailbox, send and receive folders.
void handlerConfig(const Request& request, Response& response);
void handlerKeys(const Request& request, Response& response);
void handlerMailboxConfig(const Request& request, Response& response);
void handlerSendFolderConfig(const Request& request, Response& response);
void handlerReceiveFolderConfig(const Request& request, Response& response);

}  // namespace qor::web
