"""The rules of SPDX 2.3 (JSON) that the release's bill of materials must
keep, checked as a validator would:

    problems(document)   what is wrong with a parsed document; [] when valid

No SPDX document validator is packaged by Debian or npm, so the rules that
a reader of this document relies on are written out here: the required
fields and their forms, unique element identifiers, relationships between
elements that exist, checksums, references, and licence expressions, which
Debian's license-expression library checks against the SPDX licence list.
"""

import re
import sys

try:
    import license_expression
except ImportError:     # a Python of its own beside Debian's: take Debian's package
    sys.path.append("/usr/lib/python3/dist-packages")
    import license_expression

ID = re.compile(r"SPDXRef-[A-Za-z0-9.-]+")
CREATED = re.compile(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ")
CREATOR = re.compile(r"(Person|Organization|Tool): \S.*")
SUPPLIER = re.compile(r"(Person|Organization): \S.*|NOASSERTION")
URI = re.compile(r"[A-Za-z][A-Za-z0-9+.-]*:[^\s#]+")
CPE23 = re.compile(r"cpe:2\.3:[aho\*-](:[^:\s]+){10}")
PURL = re.compile(r"pkg:[a-z][a-z0-9.+-]*/[^\s@]+@[^\s]+")
CHECKSUM_LENGTHS = {"SHA1": 40, "SHA256": 64, "SHA384": 96, "SHA512": 128, "MD5": 32}
PURPOSES = {"APPLICATION", "FRAMEWORK", "LIBRARY", "CONTAINER", "OPERATING-SYSTEM", "DEVICE",
            "FIRMWARE", "SOURCE", "ARCHIVE", "FILE", "INSTALL", "OTHER"}
RELATIONSHIPS = {"DESCRIBES", "DESCRIBED_BY", "CONTAINS", "CONTAINED_BY", "DEPENDS_ON",
                 "DEPENDENCY_OF", "STATIC_LINK", "DYNAMIC_LINK", "GENERATED_FROM", "GENERATES",
                 "BUILD_TOOL_OF", "RUNTIME_DEPENDENCY_OF", "OTHER"}
REFERENCES = {"SECURITY": {"cpe22Type", "cpe23Type", "advisory", "fix", "url", "swid"},
              "PACKAGE-MANAGER": {"maven-central", "npm", "nuget", "bower", "purl"}}
LOCATORS = {"cpe23Type": CPE23, "purl": PURL}
# The fields of a package, with the type of their value.
PACKAGE_FIELDS = {"name": str, "SPDXID": str, "versionInfo": str, "packageFileName": str,
                  "supplier": str, "downloadLocation": str, "filesAnalyzed": bool,
                  "checksums": list, "sourceInfo": str, "licenseConcluded": str,
                  "licenseDeclared": str, "copyrightText": str, "comment": str,
                  "externalRefs": list, "primaryPackagePurpose": str}
REQUIRED_PACKAGE_FIELDS = {"name", "SPDXID", "downloadLocation"}

_licensing = license_expression.get_spdx_licensing()


def licence_problems(expression: str) -> list[str]:
    if expression in ("NOASSERTION", "NONE"):
        return []
    try:
        return _licensing.validate(expression, strict=True).errors
    except Exception as fault:  # the library fails on some expressions it cannot parse
        return [f"licence expression {expression!r} does not parse: {fault!r}"]


def problems(document: dict) -> list[str]:
    found = []

    def expect(condition: bool, text: str) -> None:
        if not condition:
            found.append(text)

    expect(document.get("spdxVersion") == "SPDX-2.3", "spdxVersion is not SPDX-2.3")
    expect(document.get("dataLicense") == "CC0-1.0", "dataLicense is not CC0-1.0")
    expect(document.get("SPDXID") == "SPDXRef-DOCUMENT", "the document is not SPDXRef-DOCUMENT")
    expect(isinstance(document.get("name"), str) and document["name"] != "", "no document name")
    namespace = document.get("documentNamespace", "")
    expect(bool(URI.fullmatch(namespace)), f"documentNamespace {namespace!r} is no URI without '#'")
    creation = document.get("creationInfo", {})
    expect(bool(CREATED.fullmatch(creation.get("created", ""))), "creationInfo.created is no UTC time")
    creators = creation.get("creators", [])
    expect(bool(creators) and all(CREATOR.fullmatch(c) for c in creators), f"creators {creators!r}")
    extra = set(document) - {"spdxVersion", "dataLicense", "SPDXID", "name", "documentNamespace",
                             "creationInfo", "packages", "relationships", "comment"}
    expect(not extra, f"fields that this check does not know: {sorted(extra)}")

    identifiers = ["SPDXRef-DOCUMENT"]
    for package in document.get("packages", []):
        where = f"package {package.get('name', '?')}"
        missing = REQUIRED_PACKAGE_FIELDS - set(package)
        expect(not missing, f"{where}: lacks {sorted(missing)}")
        for field, value in package.items():
            kind = PACKAGE_FIELDS.get(field)
            expect(kind is not None, f"{where}: field {field} is not checked here")
            expect(kind is None or isinstance(value, kind), f"{where}: {field} is not a {kind}")
        identifier = package.get("SPDXID", "")
        expect(bool(ID.fullmatch(identifier)), f"{where}: SPDXID {identifier!r}")
        identifiers.append(identifier)
        location = package.get("downloadLocation", "")
        expect(location in ("NONE", "NOASSERTION") or bool(URI.fullmatch(location)),
               f"{where}: downloadLocation {location!r}")
        if package.get("filesAnalyzed", True):
            found.append(f"{where}: files analysed, but no files or verification code given")
        expect(bool(SUPPLIER.fullmatch(package.get("supplier", "NOASSERTION"))), f"{where}: supplier")
        for checksum in package.get("checksums", []):
            length = CHECKSUM_LENGTHS.get(checksum.get("algorithm"))
            value = checksum.get("checksumValue", "")
            expect(length is not None and bool(re.fullmatch(f"[0-9a-f]{{{length}}}", value)),
                   f"{where}: checksum {checksum!r}")
        for field in ("licenseConcluded", "licenseDeclared"):
            if field in package:
                errors = licence_problems(package[field])
                expect(not errors, f"{where}: {field} {package[field]!r}: {errors}")
        for reference in package.get("externalRefs", []):
            category, kind = reference.get("referenceCategory"), reference.get("referenceType")
            expect(kind in REFERENCES.get(category, set()), f"{where}: reference type {category}/{kind}")
            pattern = LOCATORS.get(kind)
            locator = reference.get("referenceLocator", "")
            expect(pattern is None or bool(pattern.fullmatch(locator)), f"{where}: {kind} {locator!r}")
        purpose = package.get("primaryPackagePurpose")
        expect(purpose is None or purpose in PURPOSES, f"{where}: purpose {purpose!r}")
    expect(len(identifiers) == len(set(identifiers)), f"SPDXIDs repeat: {identifiers}")

    relationships = document.get("relationships", [])
    described = [r for r in relationships if r.get("spdxElementId") == "SPDXRef-DOCUMENT"
                 and r.get("relationshipType") == "DESCRIBES"]
    expect(bool(described), "the document DESCRIBES nothing")
    for relationship in relationships:
        expect(relationship.get("relationshipType") in RELATIONSHIPS, f"relationship {relationship!r}")
        for end in ("spdxElementId", "relatedSpdxElement"):
            expect(relationship.get(end) in identifiers, f"relationship to no element: {relationship!r}")
    return found
