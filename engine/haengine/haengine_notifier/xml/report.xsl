<?xml version="1.0" encoding="UTF-8"?>
<!-- The engine's reports as one HTML page: the scenario and run header, each
     item of "data" as a table row, and the summary's figures. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform" xmlns:r="urn:haengine:xml:report"
                exclude-result-prefixes="r">
  <xsl:output method="html" encoding="UTF-8" indent="yes"/>
  <xsl:template match="/">
    <html>
      <head>
        <meta http-equiv="Content-Type" content="text/html; charset=UTF-8"/>
        <title><xsl:value-of select="concat(//r:report_details/@type, ' report: ', //r:scenario/@name)"/></title>
      </head>
      <body>
        <h1><xsl:value-of select="concat(//r:report_details/@type, ' report')"/></h1>
        <table class="header">
          <tr><th>Scenario</th><td><xsl:value-of select="//r:scenario/@name"/></td></tr>
          <tr><th>Scenario ID</th><td><xsl:value-of select="//r:scenario/@id"/></td></tr>
          <tr><th>Master</th><td><xsl:value-of select="//r:scenario/r:master_host"/></td></tr>
          <xsl:for-each select="//r:report_details/r:participants/r:replica_host">
            <tr><th>Replica</th><td><xsl:value-of select="."/></td></tr>
          </xsl:for-each>
          <tr><th>Report</th><td><xsl:value-of select="//r:report_details/@id"/></td></tr>
          <tr><th>Started</th><td><xsl:value-of select="//r:report_details/r:start_time"/></td></tr>
          <tr><th>Finished</th><td><xsl:value-of select="//r:report_details/r:finish_time"/></td></tr>
        </table>
        <h2>Items</h2>
        <table class="items">
          <xsl:for-each select="//r:report_details/r:data/*">
            <tr>
              <td class="kind"><xsl:value-of select="local-name()"/></td>
              <xsl:for-each select="@*">
                <td><xsl:value-of select="concat(local-name(), '=', .)"/></td>
              </xsl:for-each>
              <td><xsl:value-of select="."/></td>
            </tr>
          </xsl:for-each>
        </table>
        <h2>Summary</h2>
        <table class="summary">
          <xsl:for-each select="//r:report_details/r:summary//*[not(*)]">
            <tr><th><xsl:value-of select="local-name()"/></th><td><xsl:value-of select="."/></td></tr>
          </xsl:for-each>
        </table>
      </body>
    </html>
  </xsl:template>
</xsl:stylesheet>
