#!/usr/bin/env python3
"""Writes the sample export files of this folder.

  intake.zlv            UTF-8, three patients with accented names, each with
                        the filled-in intake form (FDF) of the form service
  intake_utf16.zlv      UTF-16 little-endian with a byte order mark, two
                        patients
  intake_malformed.zlv  an end tag missing: not well-formed, so the import
                        reports "Unable to load" and keeps the file
  intake_revisit.zlv    UTF-8, a later batch: Jürgen Müller and Zoë Lefèvre
                        of intake.zlv fill in the form again (same names and
                        birth dates, new form dates) beside one new patient;
                        imported after intake.zlv, it gives two "Possible
                        duplicate" alerts

Run it from anywhere; it rewrites the four files beside itself.
"""
import os
from xml.sax.saxutils import escape

HERE = os.path.dirname(os.path.abspath(__file__))
FORM_URL = "https://forms.zelvora.example/clinic/4711/general_patient_form.pdf"


def fdf(fields):
    lines = ["%FDF-1.2", "1 0 obj", "<< /FDF << /F (" + FORM_URL + ")", "/Fields ["]
    for name, value in fields:
        text = value.replace("\\", "\\\\").replace("(", "\\(").replace(")", "\\)")
        lines.append("<< /T (%s) /V (%s) >>" % (name, text))
    lines += ["] >> >>", "endobj", "trailer", "<< /Root 1 0 R >>", "%%EOF", ""]
    return "\n".join(lines)


PATIENTS = [
    [
        ("Form_Date", "12/17/2026 09:14 AM"),
        ("Patient_LastName", "Müller"),
        ("Patient_FirstName", "Jürgen"),
        ("Patient_Address", "Königsallee 12, Apt. 3"),
        ("Patient_City", "Springfield"),
        ("Patient_State", "IL"),
        ("Patient_Zip", "62704"),
        ("Patient_HomePhone", "217-555-0142"),
        ("Patient_WorkPhone", "217-555-0199"),
        ("Patient_Email", "j.mueller@example.org"),
        ("Patient_BirthDate", "04/23/1971"),
        ("Patient_SSN", "078-05-1120"),
        ("Patient_MaritalStatus", "Married"),
        ("Spouses_Name", "Renée Müller"),
        ("Patient_Occupation", "Cabinet maker"),
        ("Emergency_Contact", "Renée Müller "),
        ("Emergency_Contact_Phone", "217-555-0143"),
        ("Patient_CondAuto", "Yes"),
        ("Patient_CondEmployment", "No"),
        ("Patient_InjuryDate", "12/02/2026"),
        ("Same_Condition", "No"),
        ("Same_Condition_When", ""),
    ],
    [
        ("Form_Date", "12/17/2026 10:02 AM"),
        ("Patient_LastName", "García Ñúñez"),
        ("Patient_FirstName", "José"),
        ("Patient_Address", "418 Elm Street"),
        ("Patient_City", "Decatur"),
        ("Patient_State", "IL"),
        ("Patient_Zip", "62521"),
        ("Patient_HomePhone", "217-555-0117"),
        ("Patient_Email", "jose.garcia@example.net"),
        ("Patient_BirthDate", "11/30/1988"),
        ("Patient_SSN", "219 09 9999"),
        ("Patient_MaritalStatus", "Single"),
        ("Patient_Occupation", "Line cook & baker"),
        ("Emergency_Contact", "Ana García "),
        ("Emergency_Contact_Phone", "217-555-0118"),
        ("Patient_CondAuto", "No"),
        ("Patient_CondEmployment", "Yes"),
        ("Patient_InjuryDate", "11/28/2026"),
        ("Same_Condition", "Yes"),
        ("Same_Condition_When", "Spring 2025"),
    ],
    [
        ("Form_Date", "12/17/2026 11:47 AM"),
        ("Patient_LastName", "Lefèvre"),
        ("Patient_FirstName", "Zoë"),
        ("Patient_Address", "77 Rue du Château"),
        ("Patient_City", "Champaign"),
        ("Patient_State", "IL"),
        ("Patient_Zip", "61820-4402"),
        ("Patient_HomePhone", "217.555.0160"),
        ("Patient_Email", "zoe.lefevre@example.com"),
        ("Patient_BirthDate", "2/29/1996"),
        ("Patient_SSN", ""),
        ("Patient_MaritalStatus", "separated"),
        ("Patient_Occupation", "Graduate student"),
        ("Emergency_Contact", "Françoise Lefèvre "),
        ("Emergency_Contact_Phone", "+1 217 555 0161"),
        ("Patient_CondAuto", "no"),
        ("Patient_CondEmployment", "no"),
        ("Patient_InjuryDate", ""),
        ("Same_Condition", "no"),
    ],
]




def later_visit(fields, changes):
    """The same patient's form on a later visit: `changes` replace values."""
    return [(name, changes.get(name, value)) for name, value in fields]


# Two of the patients above on a later visit, and a new one.
REVISIT = [
    later_visit(
        PATIENTS[0],
        {
            "Form_Date": "03/02/2027 08:40 AM",
            "Patient_CondEmployment": "Yes",
            "Patient_InjuryDate": "02/27/2027",
        },
    ),
    [
        ("Form_Date", "03/02/2027 09:15 AM"),
        ("Patient_LastName", "Okafor"),
        ("Patient_FirstName", "Chidi"),
        ("Patient_Address", "9 Prairie Lane"),
        ("Patient_City", "Urbana"),
        ("Patient_State", "IL"),
        ("Patient_Zip", "61801"),
        ("Patient_HomePhone", "217-555-0190"),
        ("Patient_Email", "chidi.okafor@example.com"),
        ("Patient_BirthDate", "08/14/1979"),
        ("Patient_SSN", "536-22-1907"),
        ("Patient_MaritalStatus", "Widowed"),
        ("Patient_Occupation", "Pharmacist"),
        ("Patient_CondAuto", "No"),
        ("Patient_CondEmployment", "No"),
        ("Same_Condition", "No"),
    ],
    [
        ("Form_Date", "03/02/2027 10:05 AM"),
        ("Patient_LastName", "Lefèvre"),
        ("Patient_FirstName", "Zoë"),
        ("Patient_Address", "12 Green Street"),
        ("Patient_City", "Urbana"),
        ("Patient_State", "IL"),
        ("Patient_Zip", "61801"),
        ("Patient_HomePhone", "217.555.0160"),
        ("Patient_Email", "zoe.l@example.org"),
        ("Patient_BirthDate", "2/29/1996"),
        ("Patient_MaritalStatus", "Married"),
        ("Patient_Occupation", "Research assistant"),
        ("Patient_CondAuto", "no"),
        ("Patient_CondEmployment", "no"),
        ("Same_Condition", "yes"),
        ("Same_Condition_When", "December 2026"),
    ],
]


def export(patients, declaration, generated="2026-12-17T18:04:11Z", first=88001):
    out = [declaration, '<ZelvoraExport version="2" clinic="4711" generated="%s">' % generated]
    for i, fields in enumerate(patients, first):
        out.append('  <Patient submission="%d">' % i)
        for name, value in fields:
            out.append("    <Field>")
            out.append("      <FieldName>%s</FieldName>" % escape(name))
            out.append("      <FieldValue>%s</FieldValue>" % escape(value))
            out.append("    </Field>")
        out.append("    <Field>")
        out.append("      <FieldName>zelvora_fdf</FieldName>")
        out.append("      <FieldValue>%s</FieldValue>" % escape(fdf(fields)))
        out.append("    </Field>")
        out.append("  </Patient>")
    out.append("</ZelvoraExport>")
    return "\n".join(out) + "\n"


def write(name, data):
    with open(os.path.join(HERE, name), "wb") as f:
        f.write(data)


write("intake.zlv", export(PATIENTS, '<?xml version="1.0" encoding="UTF-8"?>').encode("utf-8"))
write(
    "intake_utf16.zlv",
    b"\xff\xfe" + export(PATIENTS[1:], '<?xml version="1.0" encoding="UTF-16"?>').encode("utf-16-le"),
)
broken = export(PATIENTS[:1], '<?xml version="1.0" encoding="UTF-8"?>')
broken = broken.replace("</Patient>\n", "\n", 1)  # the Patient element is never ended
write("intake_malformed.zlv", broken.encode("utf-8"))
write(
    "intake_revisit.zlv",
    export(REVISIT, '<?xml version="1.0" encoding="UTF-8"?>', "2027-03-02T17:30:00Z", 90101).encode(
        "utf-8"
    ),
)
