#include "core/languages.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "core/format.h"

namespace qor {
namespace {

// Every message id in catalogue order, as the templates and the rest of the
// program know them.
constexpr std::string_view kIds[] = {
    "Sorry", "Done", "Warning", "IPOrDNS", "Download", "InUse", "Back", "Key", "Note", "Days",
    "Command", "User", "Password", "Port", "Port2", "Sample", "Folder", "Path", "Hostname",
    "Sessions", "Name", "Minutes", "File", "LastChange", "Size", "Options", "Open",
    "ClearTransfers", "ClearLogs", "CreateKey", "PathAndFile", "Backup", "Mailbox", "Mailboxes",
    "Search", "Transfers", "ManualSend", "Waiting", "ago", "LocalFolder", "RemoteFolder", "Start",
    "End", "Send", "Receive", "Sending", "Sent", "ErrorOnSend", "Receiving", "ErrorOnReceiving",
    "Received", "Settings", "SSHKeys", "Logs", "Help", "Version", "NewMailbox",
    "FoldersNotConfigured", "New", "Active", "Inactive", "ConectivityTest", "AddSendFolder",
    "AddReceptionFolder", "ConfigureFolders", "ImportKey", "Configure", "LastConnection",
    "SendFolders", "ReceptionFolders", "Save", "Delete", "Enabled", "Disable", "Proxy",
    "GeneralSettings", "ExistingKeys", "Language", "Address", "LanguageDescription",
    "HTTPAddressSetting", "HTTPAddressSettingDescription", "HTTPPortSetting",
    "HTTPPortSettingDescription", "TransferSequence", "TransferSequenceDescription",
    "TransferManager", "TransferManagerDescription", "TransferAgents", "TransferAgentsDescription",
    "TransferRecords", "TransferRecordsDescription", "DeepFolderList", "DeepFolderListDescription",
    "TemporaryFolder", "TemporaryFolderDescription", "DisableAutoUpdate",
    "DisableAutoUpdateDescription", "KeysFolder", "KeysFolderDescription", "PrivateKey",
    "PrivateKeyDescription1", "PrivateKeyDescription2", "PrivateKeyPassword",
    "PrivateKeyPasswordDescription", "AuthorizedKeys", "AuthorizedKeysDescription",
    "ProxyServerAddress", "ProxyServerAddressDescription", "ProxyServerPort",
    "ProxyServerPortDescription", "ProxyTLSEnabled", "ProxyTLSEnabledDescription", "ProxyType",
    "ProxyTypeDescription1", "ProxyTypeDescription2", "ProxyTypeDescription3", "ProxyUser",
    "ProxyUserDescription", "ProxyPassword", "ProxyPasswordDescription", "LogFilesPath",
    "LogFilesPathDescription", "RemoveLogsAfter", "RemoveLogsAfterDescription", "Algorithm",
    "AlgorithmDescription", "NewKeyPassowrd", "NewKeyPassowrdDescription", "UseNewKey",
    "UseNewKeyNote", "HelpCommandsForCommandLine", "HelpAutoConfig", "HelpAutoConfigNote",
    "HelpShowCurrentConfig", "HelpStartTransfers", "HelpStartTransfersBatch",
    "HelpStartTransfersBackground", "HelpStartConnectivityTest", "HelpInstallService",
    "HelpRemoveService", "HelpTestConnection1", "HelpTestConnection2", "HelpConfigDirectories",
    "HelpCreateSSHKey", "HelpCreateSSHKeyUse", "HelpConfigPrivateAndAutorizedKey",
    "HelpConfigNewMailbox", "HelpConfigSendFolder", "HelpSendFolderAlias",
    "HelpConfigReceiveFolder", "HelpReceiveFolderAlias", "HelpAutorizedKeyFile",
    "HelpAutorizedKeyFileNote", "SampleFile", "HelpPrivateKeyNote1", "HelpPrivateKeyNote2",
    "HelpPrivateKeyNote3", "SupportedFormats", "HelpFileToBatchMode", "HelpFileToBatchModeNote1",
    "HelpFileToBatchModeNote2", "HelpFileEncryption", "HelpFileEncryptionNote1",
    "HelpToEncryptFile", "HelpToDecryptFile", "HelpFileEncryptionNote2", "HelpFileConvert",
    "HelpFileConvertNote1", "HelpToConvertFileWindows", "HelpToConvertFileLinux",
    "UnableToReadTemplateDirectory", "UnableToStartHTTPManager", "AccessTokenRequired", "OpenTheAddressQorPrinted", "MailboxName", "MailboxNameDescription", "ServerAddress",
    "ServerAddressDescription", "ServerPort", "ServerPortDescription", "UserAccess",
    "UserAccessDescription", "PasswordAccess", "PasswordDescription", "MaxSessions",
    "MaxSessionsDescription", "ConnectionInterval", "ConnectionIntervalDescription",
    "DisableMailbox", "AuthenticatePassword", "ValidatePulicKey", "AuthenticatePublicKey",
    "UseProxy", "Identification", "ReceptionFolder", "SendFolder", "DisplayName",
    "DisplayNameDescription", "LocalFolderDescriptionForReception", "LocalFolderDescriptionForSend",
    "FolderPath", "RemoteFolderDescriptionForReceive", "RemoteFolderDescriptionForSend",
    "BackupFolderDescription", "RemoveFilesAfter", "RemoveFilesAfterDescription",
    "RunAsynchronousCommandForReceive", "RunAsynchronousCommandForReceiveDescription",
    "RunAsynchronousCommandForSend", "RunAsynchronousCommandForSendDescription",
    "RunSynchronousCommandForReceive", "RunSynchronousCommandForReceiveDescription",
    "RunSynchronousCommandForSend", "RunSynchronousCommandForSendDescription",
    "RunCommandDescription", "programpath", "localfile", "remotefile", "processnumber",
    "filenumber", "transfermode", "mailboxname", "connectionuser", "startdatetime", "enddatetime",
    "filechangetime", "transferstatus", "totaltransferbytes", "DisableReception", "DisableSend",
    "DisableListFolder", "RemoveAfterCopy", "InitialConfiguration", "UserNameNotEntered",
    "MailboxNotEntered", "MailboxNotFound", "UnableToSetupMailbox", "NoNewFoldersFound",
    "ConfigurationFailed", "NewSingleSendFolder", "NewMultSendFolder", "NewSingleReceiveFolder",
    "NewMultReceiveFolder", "ConfigurationCompletedSuccessfully", "PrivateKeyNotConfigured",
    "UnableToReadSSHPrivateKey", "PublicKeyImportFailed", "PublicKeyImportSuccess",
    "ReceptionFolderNotEntered", "ReceptionFolderNotFound", "ReceptionFolderAddedToQueue",
    "MailboxNotFoundForConnectionTest", "MailboxNotFoundForSendReceive", "SendReceiveSucess",
    "UnableToExecuteMailboxDisabled", "UnableToExecuteFolderDisabled", "JobNotQueued",
    "ConnectionTestError", "ConnectionTestSuccess",
    "TotalFilesToSend", "TotalFilesToReceive", "TransfersDeleted", "UnableToReadLogFolder",
    "FilesDeletedSuccessfully", "LogFileNotEntered", "LogFileNotFound", "UnableToSendFile",
    "UnableToReadDirectory", "SendFolderNotFound", "SendFileNotEntered", "UnableToReadFileStats",
    "FileAlreadyInTransferQueue", "FileAddedToTransferQueue", "InvalidHTTPConfigPort",
    "InvalidTransferSequence", "InvalidTransferManagers", "InvalidTransferAgents",
    "InvalidTransferRecords", "InvalidFileDeepList", "FailedToEncryptPrivateKey",
    "InvalidProxyServerPort", "ProxyAuthenticationTypeNotSuported", "FailedToEncrytProxyPassword",
    "ProxyPasswordNeededForNewProxy",
    "LogFolderNotEntered", "InvalidLogFileDaysToRemove", "InvalidLanguage",
    "ConfigSavedSuccessfully", "OperationNotSupported", "UnableToReadKeys",
    "UnableToCreateKeysFolder", "KeyAlgorithmNotSupported", "UnableToCreateKey",
    "UnableToExportKey", "UnableToWritePrivateKey", "UnableToWritePublicKey",
    "UnableToEncrypPassword", "KeyCreatedAndImportedSucessfully", "KeyCreatedSucessfully",
    "MailboxSettings", "ServerAddressNotEntered", "InvalidServerPort",
    "FailedToEncrytMailboxPassword", "MailboxPasswordNeededForNewServer", "InvalidMaxSessions",
    "InvalidConnectionInterval",
    "MailboxSavedSuccessfully", "MailboxDeletedSuccessfully", "MailboxSendFolderSettings",
    "LocalFolderNotEntered", "RemoteFolderNotEntered", "InvalidBackupDays",
    "SendFolderSavedSuccessfully", "NoFoldersToRemove", "SendFolderDeletedSuccessfully",
    "MailboxReceiveFolderSettings", "ReceiveFolderSavedSuccessfully",
    "ReceiveFolderDeletedSuccessfully", "PasswordReceivedToAccessMailbox", "UserAccessHelpWithCase",
    "FirstExecutionNote", "AutoConfigEnvironmentProduction", "AutoConfigEnvironmentTest",
    "AutoConfigUploadFolder", "AutoConfigDownloadFolder", "AutoConfigErrorFolder", "SendAndReceive",
    "EndLineConversion", "EndLineConversionDescription", "EndLine", "EndLineWindows",
    "EndLineLinux", "EndLineBinary", "HelpFileInfo", "HelpFileInfoNote1", "HelpFileInfoOneFile",
    "HelpFileInfoNFile", "VersionPending", "ConfiguratorStopped",
    "ConfiguratorStoppedService", "ConfiguratorStoppedProgram", "About", "AboutVersion", "AboutPlataform",
    "AboutInstallationFolder",
    "MailboxConnectionTestSuccess", "MailboxConnectionTestError", "ConnectionTestAlreadyQueued",
    "MailboxSendReceiveRequested", "SendReceiveAlreadyQueued", "SettingsChangedMeanwhile",
    "MailboxChangedMeanwhile", "FolderChangedMeanwhile", "MailboxNameNotEntered", "MailboxNameTaken",
    "KeyCreatedAndConfigured", "And", "AllowedRange", "AllowedMinimum", "AllowedMaximum", "ConfirmClearLogs",
    "ConfirmClearTransfers", "ConfirmDeleteMailbox", "ConfirmDeleteFolder", "Refresh", "Logoff", "Page",
    "TransfersShown", "LogShowsLastPart", "DownloadWholeLog", "ErrorsInForm", "ModeUpload",
    "ModeUploadWithBackup", "ModeUploadAndDelete", "ModeDownload", "ModeDownloadAndDelete",
};

// The printf verbs of a format text in order ("%s", "%-5d", ...); "%%" is
// no verb.
std::vector<std::string> Verbs(std::string_view text) {
  constexpr std::string_view kFlagsWidthPrecision = "-+# .0123456789";
  std::vector<std::string> verbs;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') continue;
    size_t j = i + 1;
    while (j < text.size() && kFlagsWidthPrecision.find(text[j]) != std::string_view::npos) ++j;
    if (j == text.size()) {
      verbs.emplace_back(text.substr(i));  // a dangling '%' is a slip too
      break;
    }
    if (text[j] != '%') verbs.emplace_back(text.substr(i, j - i + 1));
    i = j;
  }
  return verbs;
}

TEST(LanguagesTest, CatalogueHoldsEveryIdInOrderInBothLanguages) {
  ASSERT_EQ(Verbs("{%s} %-5d 100%% %.2f"), (std::vector<std::string>{"%s", "%-5d", "%.2f"}));
  ASSERT_EQ(std::size(kIds), messageCatalogue.size());
  std::set<std::string_view> seen;
  for (size_t i = 0; i < messageCatalogue.size(); ++i) {
    const CatalogueEntry& entry = messageCatalogue[i];
    SCOPED_TRACE(entry.id);
    EXPECT_EQ(entry.id, kIds[i]) << "at position " << i;
    EXPECT_TRUE(seen.insert(entry.id).second) << "duplicate id";
    EXPECT_FALSE(entry.en_us.empty());
    EXPECT_FALSE(entry.pt_br.empty());
    EXPECT_EQ(LanguageForID("en-US", entry.id), entry.en_us);
    EXPECT_EQ(LanguageForID("pt-BR", entry.id), entry.pt_br);
    // A translation slip here would fill the wrong value or crash a page.
    EXPECT_EQ(Verbs(entry.en_us), Verbs(entry.pt_br));
  }
}

TEST(LanguagesTest, LookupTable) {
  struct Case {
    std::string_view language, id, want;
  } cases[] = {
      {"en-US", "MailboxNotFound", "Mailbox {%s} not found."},
      {"pt-BR", "MailboxNotFound", "Caixa postal {%s} não encontrada."},
      {"pt-BR", "Transfers", "Transferências"},
      {"en-US", "AutoConfigUploadFolder", "Upload %s (%s)"},
      {"pt-BR", "AutoConfigDownloadFolder", "Retorno %s (%s)"},
      {"pt-BR", "VersionPending", "pendente validação da versão"},
      // Stored as it has always read, "Erro" in the English text included.
      {"en-US", "UnableToReadTemplateDirectory", "Unable to read template directory. Erro: %s"},
      // Ids keep their historical spelling.
      {"en-US", "SendReceiveSucess", "Process for sending and receiving successfully requested."},
      // No such id, or the id in another letter case.
      {"en-US", "NoSuchMessage", "!NOT_FOUND"},
      {"pt-BR", "", "!NOT_FOUND"},
      {"en-US", "mailboxnotfound", "!NOT_FOUND"},
      {"pt-BR", "AGO", "!NOT_FOUND"},
      // A language outside the table: no fallback to the other one.
      {"fr-FR", "Help", "!NOT_FOUND"},
      {"en-us", "Help", "!NOT_FOUND"},
      {"English", "Help", "!NOT_FOUND"},
      {"", "Help", "!NOT_FOUND"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LanguageForID(c.language, c.id), c.want) << c.language << " " << c.id;
  }
}

TEST(LanguagesTest, TextsAreFormatsForTheirCaller) {
  EXPECT_EQ(Format(std::string(LanguageForID("pt-BR", "NewMultSendFolder")), 3),
            "3 novas pastas de envio");
}

TEST(LanguagesTest, LanguageTable) {
  ASSERT_EQ(languages.size(), 2u);
  EXPECT_EQ(languages[0].code, "en-US");
  EXPECT_EQ(languages[0].name, "English");
  EXPECT_EQ(languages[1].code, "pt-BR");
  EXPECT_EQ(languages[1].name, "Português");

  struct Case {
    std::string_view text;
    std::string_view settled;  // what start-up makes of it
    bool is_code;
    bool found;
  } cases[] = {
      {"en-US", "en-US", true, true},
      {"pt-BR", "pt-BR", true, true},
      {"English", "en-US", false, true},
      {"Português", "pt-BR", false, true},
      // Exact comparisons only: other letter cases, blanks and other
      // languages are not found and settle on the default.
      {"en-us", "pt-BR", false, false},
      {"english", "pt-BR", false, false},
      {" en-US", "pt-BR", false, false},
      {"fr-FR", "pt-BR", false, false},
      {"", "pt-BR", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(SettleLanguage(c.text), c.settled);
    EXPECT_EQ(IsLanguageCode(c.text), c.is_code);
    EXPECT_EQ(FindLanguage(c.text).has_value(), c.found);
    if (c.found) {
      EXPECT_EQ(*FindLanguage(c.text), c.settled);
    }
  }
}

}  // namespace
}  // namespace qor
