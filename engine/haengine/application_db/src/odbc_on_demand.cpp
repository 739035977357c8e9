// The ODBC calls of the SQL client reach unixODBC's driver manager through
// these stand-ins, which load it on the first call: an engine that talks to no
// database (a file server's scenario) never maps libodbc nor libltdl. A driver
// manager that cannot be loaded answers SQL_ERROR, as one that cannot connect.
#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>

#include "platform/dynlib.h"

namespace {

plat::library_on_demand_c& odbc_library() {
  static plat::library_on_demand_c library(HA_LIBODBC_LIBRARY);
  return library;
}

#define HA_ODBC(name) static auto* const call = odbc_library().function<decltype(::name)>(#name)

}  // namespace

extern "C" {

SQLRETURN SQL_API SQLAllocHandle(SQLSMALLINT HandleType, SQLHANDLE InputHandle, SQLHANDLE *OutputHandle) {
  HA_ODBC(SQLAllocHandle);
  return call ? call(HandleType, InputHandle, OutputHandle) : SQL_ERROR;
}
SQLRETURN SQL_API SQLBindCol(SQLHSTMT StatementHandle, SQLUSMALLINT ColumnNumber, SQLSMALLINT TargetType,
    SQLPOINTER TargetValue, SQLLEN BufferLength, SQLLEN *StrLen_or_Ind) {
  HA_ODBC(SQLBindCol);
  return call ? call(StatementHandle, ColumnNumber, TargetType, TargetValue, BufferLength,
      StrLen_or_Ind) : SQL_ERROR;
}
SQLRETURN SQL_API SQLBindParameter(SQLHSTMT hstmt, SQLUSMALLINT ipar, SQLSMALLINT fParamType,
    SQLSMALLINT fCType, SQLSMALLINT fSqlType, SQLULEN cbColDef, SQLSMALLINT ibScale, SQLPOINTER rgbValue,
      SQLLEN cbValueMax, SQLLEN *pcbValue) {
  HA_ODBC(SQLBindParameter);
  return call ? call(hstmt, ipar, fParamType, fCType, fSqlType, cbColDef, ibScale, rgbValue, cbValueMax,
      pcbValue) : SQL_ERROR;
}
SQLRETURN SQL_API SQLCloseCursor(SQLHSTMT StatementHandle) {
  HA_ODBC(SQLCloseCursor);
  return call ? call(StatementHandle) : SQL_ERROR;
}
SQLRETURN SQL_API SQLColAttributeW(SQLHSTMT hstmt, SQLUSMALLINT iCol, SQLUSMALLINT iField,
    SQLPOINTER pCharAttr, SQLSMALLINT cbCharAttrMax, SQLSMALLINT *pcbCharAttr, SQLLEN *pNumAttr) {
  HA_ODBC(SQLColAttributeW);
  return call ? call(hstmt, iCol, iField, pCharAttr, cbCharAttrMax, pcbCharAttr, pNumAttr) : SQL_ERROR;
}
SQLRETURN SQL_API SQLConnectW(SQLHDBC hdbc, SQLWCHAR *szDSN, SQLSMALLINT cbDSN, SQLWCHAR *szUID,
    SQLSMALLINT cbUID, SQLWCHAR *szAuthStr, SQLSMALLINT cbAuthStr) {
  HA_ODBC(SQLConnectW);
  return call ? call(hdbc, szDSN, cbDSN, szUID, cbUID, szAuthStr, cbAuthStr) : SQL_ERROR;
}
SQLRETURN SQL_API SQLDescribeColW(SQLHSTMT hstmt, SQLUSMALLINT icol, SQLWCHAR *szColName,
    SQLSMALLINT cbColNameMax, SQLSMALLINT *pcbColName, SQLSMALLINT *pfSqlType, SQLULEN *pcbColDef,
      SQLSMALLINT *pibScale, SQLSMALLINT *pfNullable) {
  HA_ODBC(SQLDescribeColW);
  return call ? call(hstmt, icol, szColName, cbColNameMax, pcbColName, pfSqlType, pcbColDef, pibScale,
      pfNullable) : SQL_ERROR;
}
SQLRETURN SQL_API SQLDisconnect(SQLHDBC ConnectionHandle) {
  HA_ODBC(SQLDisconnect);
  return call ? call(ConnectionHandle) : SQL_ERROR;
}
SQLRETURN SQL_API SQLDriverConnectW(SQLHDBC hdbc, SQLHWND hwnd, SQLWCHAR *szConnStrIn,
    SQLSMALLINT cbConnStrIn, SQLWCHAR *szConnStrOut, SQLSMALLINT cbConnStrOutMax, SQLSMALLINT *pcbConnStrOut,
      SQLUSMALLINT fDriverCompletion) {
  HA_ODBC(SQLDriverConnectW);
  return call ? call(hdbc, hwnd, szConnStrIn, cbConnStrIn, szConnStrOut, cbConnStrOutMax, pcbConnStrOut,
      fDriverCompletion) : SQL_ERROR;
}
SQLRETURN SQL_API SQLEndTran(SQLSMALLINT HandleType, SQLHANDLE Handle, SQLSMALLINT CompletionType) {
  HA_ODBC(SQLEndTran);
  return call ? call(HandleType, Handle, CompletionType) : SQL_ERROR;
}
SQLRETURN SQL_API SQLErrorW(SQLHENV henv, SQLHDBC hdbc, SQLHSTMT hstmt, SQLWCHAR *szSqlState,
    SQLINTEGER *pfNativeError, SQLWCHAR *szErrorMsg, SQLSMALLINT cbErrorMsgMax, SQLSMALLINT *pcbErrorMsg) {
  HA_ODBC(SQLErrorW);
  return call ? call(henv, hdbc, hstmt, szSqlState, pfNativeError, szErrorMsg, cbErrorMsgMax,
      pcbErrorMsg) : SQL_ERROR;
}
SQLRETURN SQL_API SQLExecute(SQLHSTMT StatementHandle) {
  HA_ODBC(SQLExecute);
  return call ? call(StatementHandle) : SQL_ERROR;
}
SQLRETURN SQL_API SQLExtendedFetch(SQLHSTMT hstmt, SQLUSMALLINT fFetchType, SQLLEN irow, SQLULEN *pcrow,
    SQLUSMALLINT *rgfRowStatus) {
  HA_ODBC(SQLExtendedFetch);
  return call ? call(hstmt, fFetchType, irow, pcrow, rgfRowStatus) : SQL_ERROR;
}
SQLRETURN SQL_API SQLFetch(SQLHSTMT StatementHandle) {
  HA_ODBC(SQLFetch);
  return call ? call(StatementHandle) : SQL_ERROR;
}
SQLRETURN SQL_API SQLFreeHandle(SQLSMALLINT HandleType, SQLHANDLE Handle) {
  HA_ODBC(SQLFreeHandle);
  return call ? call(HandleType, Handle) : SQL_ERROR;
}
SQLRETURN SQL_API SQLFreeStmt(SQLHSTMT StatementHandle, SQLUSMALLINT Option) {
  HA_ODBC(SQLFreeStmt);
  return call ? call(StatementHandle, Option) : SQL_ERROR;
}
SQLRETURN SQL_API SQLNumResultCols(SQLHSTMT StatementHandle, SQLSMALLINT *ColumnCount) {
  HA_ODBC(SQLNumResultCols);
  return call ? call(StatementHandle, ColumnCount) : SQL_ERROR;
}
SQLRETURN SQL_API SQLPrepareW(SQLHSTMT hstmt, SQLWCHAR *szSqlStr, SQLINTEGER cbSqlStr) {
  HA_ODBC(SQLPrepareW);
  return call ? call(hstmt, szSqlStr, cbSqlStr) : SQL_ERROR;
}
SQLRETURN SQL_API SQLSetConnectAttrW(SQLHDBC hdbc, SQLINTEGER fAttribute, SQLPOINTER rgbValue,
    SQLINTEGER cbValue) {
  HA_ODBC(SQLSetConnectAttrW);
  return call ? call(hdbc, fAttribute, rgbValue, cbValue) : SQL_ERROR;
}
SQLRETURN SQL_API SQLSetEnvAttr(SQLHENV EnvironmentHandle, SQLINTEGER Attribute, SQLPOINTER Value,
    SQLINTEGER StringLength) {
  HA_ODBC(SQLSetEnvAttr);
  return call ? call(EnvironmentHandle, Attribute, Value, StringLength) : SQL_ERROR;
}
SQLRETURN SQL_API SQLSetStmtAttrW(SQLHSTMT hstmt, SQLINTEGER fAttribute, SQLPOINTER rgbValue,
    SQLINTEGER cbValueMax) {
  HA_ODBC(SQLSetStmtAttrW);
  return call ? call(hstmt, fAttribute, rgbValue, cbValueMax) : SQL_ERROR;
}
SQLRETURN SQL_API SQLTransact(SQLHENV EnvironmentHandle, SQLHDBC ConnectionHandle,
    SQLUSMALLINT CompletionType) {
  HA_ODBC(SQLTransact);
  return call ? call(EnvironmentHandle, ConnectionHandle, CompletionType) : SQL_ERROR;
}

}  // extern "C"
