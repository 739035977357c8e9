<?xml version="1.0" encoding="UTF-8"?>
<!-- An assured-recovery report as one HTML page: every step with its result,
     the picture of success or failure beside it. Any namespace is accepted. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:output method="html" encoding="UTF-8" indent="yes"/>
  <xsl:template match="/">
    <html>
      <head>
        <meta http-equiv="Content-Type" content="text/html; charset=UTF-8"/>
        <title>Assured recovery report</title>
        <link rel="stylesheet" type="text/css" href="ar_style.css"/>
      </head>
      <body>
        <h1>Assured recovery report</h1>
        <table>
          <xsl:for-each select="/*//*[not(*)]">
            <tr>
              <th><xsl:value-of select="local-name()"/></th>
              <td><xsl:value-of select="."/></td>
              <td>
                <xsl:choose>
                  <xsl:when test="contains(translate(., 'FAILURE', 'failure'), 'fail')"><img src="failure.gif" alt="failed"/></xsl:when>
                  <xsl:when test="contains(translate(., 'SUCES', 'suces'), 'success')"><img src="success.gif" alt="succeeded"/></xsl:when>
                </xsl:choose>
              </td>
            </tr>
          </xsl:for-each>
        </table>
      </body>
    </html>
  </xsl:template>
</xsl:stylesheet>
