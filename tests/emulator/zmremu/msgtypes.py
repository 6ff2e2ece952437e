"""Message type numbers shared with the agent, and their names for logs.

Names beginning "srv_" are sent by the service, "cl_" by the agent; a few older
names carry neither prefix. The service also sends 229 (asks the two-way sync
module for its configuration), which has no name on the agent side.
"""

CL_LOGIN = 1
CL_SHARE_INFO = 2
CL_FILE = 3
CL_ERROR = 4
SRV_OK = 5
SRV_REQ_FILE = 6
SRV_ERROR = 7
PING_REQUEST = 8
PING_RESPONSE = 9
CL_THUMB = 10
REQ_IMAGE = 11
RESP_IMAGE = 12
SRV_REQ_GOOGLE_SEARCH = 13
CL_RESP_GOOGLE_SEARCH = 14
SRV_REQ_FILE_INFO = 15
CL_FILE_INFO = 16
SRV_REQ_GOOGLE_URL = 17
CL_RESP_GOOGLE_URL = 18
SRV_REQ_FILE_FORMATTED = 19
CL_RESP_FILE_FORMATTED = 20
SRV_REQ_OUTLOOK = 21
CL_RESP_OUTLOOK = 22
CL_REQ_UPGRADE_FILE = 23
SRV_RESP_UPGRADE_FILE = 24
SRV_REQ_ATTACHMENT = 25
CL_RESP_ATTACHMENT = 26
SRV_REQ_ATTACHMENT_IMAGE = 27
CL_RESP_ATTACHMENT_IMAGE = 28
SRV_REQ_ATTACHMENT_FORMATTED = 29
CL_RESP_ATTACHMENT_FORMATTED = 30
SRV_REQ_SHAREINFO = 31
CL_OK = 32
CL_LOGIN2 = 33
SRV_REQ_INVALIDATE_THUMBS = 34
SRV_REQ_X1_SEARCH = 35
CL_RESP_X1_SEARCH = 36
CL_NOTIFY_X1_CONFIG = 37
SRV_REQ_X1_ITEM = 38
CL_RESP_X1_ITEM = 39
CL_NOTIFY_CONFIGURATION = 40
SRV_REQ_SKYPE_INFO = 44
CL_RESP_SKYPE_INFO = 45
SRV_EXE_SKYPE_CMD = 46
CL_NOTIFY_SKYPE_STATUS = 47
SRV_NOTIFY_ACCOUNT_SETTINGS = 48
CL_LOGIN3 = 49
SRV_NOTIFY_LOGIN_DELAY = 50
SRV_REQ_SPOTLIGHT_SEARCH = 51
CL_RESP_SPOTLIGHT_SEARCH = 52
SRV_REQ_FILE_INFO2 = 53
CL_RESP_ORGANIZER_INFO = 54
SRV_REQ_ORGANIZER_INFO = 55
CL_ORGANIZER_MAIL = 56
CL_ORGANIZER_APPOINTMENTS = 57
SRV_REQ_INVALIDATE_THUMBS2 = 58
CL_RESP_ATTACHMENT_FORMATTED2 = 59
CL_POST_FILE_CHUNK = 60
CL_ORGANIZER_CONTACTS = 61
SRV_REQ_ORGANIZER_MAIL = 62
SRV_REQ_ORGANIZER_APPOINTMENTS = 63
SRV_REQ_ORGANIZER_CONTACTS = 64
SRV_REQ_FILE2 = 65
SRV_REQ_FILE_FORMATTED2 = 66
SRV_REQ_IMAGE2 = 67
SRV_NOTIFY_COMM_CONFIG = 68
SRV_POST_FILE_CHUNK = 71
SRV_TRANSFER_FILE = 72
SRV_PRINT_FILE = 73
SRV_REQ_ORGANIZER = 74
CL_RESP_ORGANIZER = 75
SRV_REQ_ORGANIZER_ATTACHMENT = 76
CL_RESP_ORGANIZER_ATTACHMENT = 77
SRV_REQ_ORGANIZER_ATTACHMENT_IMAGE = 78
CL_RESP_ORGANIZER_ATTACHMENT_IMAGE = 79
SRV_REQ_ORGANIZER_ATTACHMENT_FORMATTED = 80
CL_RESP_ORGANIZER_ATTACHMENT_FORMATTED = 81
CL_ORGANIZER_ATTACHMENT = 82
CL_ORGANIZER_PUSH_ATTACHMENT_THUMBNAIL = 83
CL_FILE_INFO2 = 84
SRV_NOTIFY_RESTORE_START = 85
SRV_REQ_RESTORE_STATUS = 86
SRV_NOTIFY_USER_MESSAGE = 87
SRV_REQ_FOLDER_LIST = 88
CL_RESP_RESTORE_STATUS = 89
CL_RESP_FOLDER_LIST = 90
SRV_REQ_RESTORE_FILE = 91
SRV_NOTIFY_RESTORE_RESUME = 92
SRV_REQ_QUERY_RESTORE = 93
SRV_NOTIFY_RESTORE_END = 94
CL_RESP_QUERY_RESTORE = 95
SRV_NOTIFY_STORE_STATUS = 97
SRV_DELETE_ITEM = 101
SRV_CREATE_FOLDER = 102
SRV_RENAME_ITEM = 103
SRV_COPY_ITEM = 104
SRV_MOVE_ITEM = 105
CL_NOTIFY_PRINTER_LIST = 106
SRV_REQ_PRINTER_LIST = 107
CL_RESP_PRINTER_LIST = 108
CL_NOTIFY_PRINT_FILE_STATUS = 109
SRV_REQ_CANCEL_PRINT_FILE = 110
CL_LOGIN4 = 111
SRV_CANCEL_FILE_REQ = 112
CL_THUMB2 = 113
SRV_NOTIFY_CONFIGURATION = 114
SRV_REQUEST_SYSTEMFILE = 115
CL_NOTIFY_SYSTEMFILE = 116
CL_REQ_QUOTA = 117
SRV_RESP_QUOTA = 118
CL_REQ_FOLDER_STORAGE = 119
SRV_RESP_FOLDER_STORAGE = 120
SRV_REQ_RESTORE_FOLDER = 121
SRV_NOTIFY_UPGRADE_MESSAGE = 122
SRV_NOTIFY_UPGRADE_ACTION = 123
SRV_NOTIFY_SERVICE = 124
CL_REQ_SERVICE = 125
SRV_RESP_SERVICE = 126
CL_FILE_PUSH = 127
CL_FILE_PUSH_ERROR = 128
CL_POST_FILE_CHUNK_END = 129
CL_REQ_IMMEDIATE_BACKUP = 130
SRV_NOTIFY_PUSH_LIST = 131
SRV_NOTIFY_DELTA_CONF = 132
SRV_NOTIFY_DEBUG = 133
SRV_NOTIFY_EXCLUDEDFILES = 134
SRV_REQ_MD5 = 135
CL_MD5 = 136
SRV_NOTIFY_SHAREINFO_FILTER = 137
SRV_LOGIN_TOKEN = 138
CL_LOGIN5 = 139
CL_REQ_AUTH_UPGRADE = 140
SRV_AUTH_UPGRADE = 141
CL_REQ_LOGIN_TOKEN = 142
SRV_NOTIFY_BACKUP_CONFIGURATION = 143
SRV_REQ_ANY_FILE = 144
CL_RESP_ANY_FILE = 145
SRV_SYNC_PUSH_FILE = 146
SRV_SYNC_DELETE_FILE = 147
SRV_SYNC_DELETE_FOLDER = 148
SRV_SYNC_CREATE_FOLDER = 149
SRV_SYNC_RENAME_FILE = 150
SRV_SYNC_RENAME_FOLDER = 151
SRV_NOTIFY_CONFIGURATION2 = 152
SRV_SYNC_CREATE_PROJECT = 153
SRV_SYNC_DELETE_PROJECT = 154
SRV_SYNC_REQ_INIT = 155
SRV_SYNC_REQ_FILE = 156
CL_SYNC_PUSH_FILE = 158
CL_SYNC_DELETE_FILE = 159
CL_SYNC_DELETE_FOLDER = 160
CL_SYNC_CREATE_FOLDER = 161
CL_SYNC_RENAME_FILE = 162
CL_SYNC_RENAME_FOLDER = 163
CL_SYNC_CREATE_PROJECT = 164
CL_SYNC_DELETE_PROJECT = 165
CL_SYNC_RESP_INIT = 166
CL_SYNC_GET_PARTIALINFO = 167
SRV_SYNC_GET_PARTIALINFO = 168
SRV_SYNC_NOTIFY_NEW_PROJECT = 169
CL_SYNC_REQ_PROJECTS = 171
CL_SYNC_SUBSCRIBE = 173
SRV_SYNC_NOTIFY_UPDATES = 174
SRV_SYNC_NOTIFY_UPDATES_COMPLETE = 175
CL_SYNC_REQ_UPDATEINFO = 176
CL_SYNC_REQ_RESET = 177
CL_SYNC_REQ_FILE = 183
CL_SYNC_REQ_QUOTA = 184
CL_SYNC_LOCK_FILE = 185
CL_SYNC_UNLOCK_FILE = 186
SRV_SYNC_LOCK_FILE = 187
SRV_SYNC_UNLOCK_FILE = 188
CL_SYNC_REQ_FILE_INFO = 189
SRV_SYNC_REQ_SYNCFILELIST = 190
CL_SYNC_REQ_DATABASE_STATUS = 191
SRV_SYNC_INITIATE_DATABASE_STATUS = 192
CL_SYNC_REQ_SETSYNCSTATE = 196
CL_SYNC_REQ_CONVERT = 197
CL_SYNC_PUSH_FILE_CHECK = 198
SRV_CLOSE_CONNECTION = 199
CL_SYNC_REQ_PROJECTFILESTATS = 200
SRV_SYNC_NOTIFY_SINGLEUPDATE = 201
CL_BROWSE_FOLDER = 202
CL_GET_TEAM_LIST = 207
CL_GET_PROJECT_FILE = 208
SRV_SYNC_UPDATE_PERMISSIONS = 209
CL_REQ_LISTS = 210
SRV_LISTDATA = 211
CL_CANCEL_REQUEST = 212
CL_BROWSE_COMMAND = 213
CL_BROWSE_PUTFILE = 214
CL_SYNC_REQ_FOLDER = 215
SRV_CONTINUE = 216
SRV_EXECUTE_COMMAND = 217
SRV_NOTIFY_DATALIST_CHANGED = 218
CL_SYNC_SET_SUBSCRIBE_LIST = 219
CL_SYNC_GET_SUBSCRIBE_LIST = 220
CL_SYNC_RESP_SYNCFILELIST = 221
CL_REQ_DIRECT_FILE_ACCESS = 222
CL_SYNC_SET_PROJECT_SUSPEND = 223
SRV_NOTIFY_APP_LIST = 224
SRV_NOTIFY_FSA_LIST = 225
CL_NOTIFY_FSA_CONNECTION = 226
CL_NOTIFY_ERRORS = 227
SRV_NOTIFY_PROGRESS = 228
CL_SYNC_MAP_LOCAL_NAME = 230
CL_GET_CERT_SIGNATURE = 231
CL_SET_CERT_SIGNATURE = 232
SRV_CANCEL_SYNCFILE = 235
CL_SYNC_VERIFY_FILE_KEY = 236
CL_NOTIFY_PROGRESS = 237
SRV_SYNC_BATCH_OPERATION = 238
CL_BATCH_REPLY = 239
SRV_REQ_FSA_STATUS = 240
CL_VERIFY_CERT_SIGNATURE = 241
SRV_NOTIFY_BACKUP_EXCLUSIONS = 244
CL_SET_VALUE = 250
SRV_NOTIFY_BACKUP_DELAYING_RULES = 251

NAMES = {
    0: "<msg_invalid>",
    1: "cl_login",
    2: "cl_share_info",
    3: "cl_file",
    4: "cl_error",
    5: "srv_ok",
    6: "srv_req_file",
    7: "srv_error",
    8: "ping_request",
    9: "ping_response",
    10: "cl_thumb",
    11: "req_image",
    12: "resp_image",
    13: "srv_req_google_search",
    14: "cl_resp_google_search",
    15: "srv_req_file_info",
    16: "cl_file_info",
    17: "srv_req_google_url",
    18: "cl_resp_google_url",
    19: "srv_req_file_formatted",
    20: "cl_resp_file_formatted",
    21: "srv_req_outlook",
    22: "cl_resp_outlook",
    23: "cl_req_upgrade_file",
    24: "srv_resp_upgrade_file",
    25: "srv_req_attachment",
    26: "cl_resp_attachment",
    27: "srv_req_attachment_image",
    28: "cl_resp_attachment_image",
    29: "srv_req_attachment_formatted",
    30: "cl_resp_attachment_formatted",
    31: "srv_req_shareinfo",
    32: "cl_ok",
    33: "cl_login2",
    34: "srv_req_invalidate_thumbs",
    35: "srv_req_x1_search",
    36: "cl_resp_x1_search",
    37: "cl_notify_x1_config",
    38: "srv_req_x1_item",
    39: "cl_resp_x1_item",
    40: "cl_notify_configuration",
    44: "srv_req_skype_info",
    45: "cl_resp_skype_info",
    46: "srv_exe_skype_cmd",
    47: "cl_notify_skype_status",
    48: "srv_notify_account_settings",
    49: "cl_login3",
    50: "srv_notify_login_delay",
    51: "srv_req_spotlight_search",
    52: "cl_resp_spotlight_search",
    53: "srv_req_file_info2",
    54: "cl_resp_organizer_info",
    55: "srv_req_organizer_info",
    56: "cl_organizer_mail",
    57: "cl_organizer_appointments",
    58: "srv_req_invalidate_thumbs2",
    59: "cl_resp_attachment_formatted2",
    60: "cl_post_file_chunk",
    61: "cl_organizer_contacts",
    62: "srv_req_organizer_mail",
    63: "srv_req_organizer_appointments",
    64: "srv_req_organizer_contacts",
    65: "srv_req_file2",
    66: "srv_req_file_formatted2",
    67: "srv_req_image2",
    68: "srv_notify_comm_config",
    71: "srv_post_file_chunk",
    72: "srv_transfer_file",
    73: "srv_print_file",
    74: "srv_req_organizer",
    75: "cl_resp_organizer",
    76: "srv_req_organizer_attachment",
    77: "cl_resp_organizer_attachment",
    78: "srv_req_organizer_attachment_image",
    79: "cl_resp_organizer_attachment_image",
    80: "srv_req_organizer_attachment_formatted",
    81: "cl_resp_organizer_attachment_formatted",
    82: "cl_organizer_attachment",
    83: "cl_organizer_push_attachment_thumbnail",
    84: "cl_file_info2",
    85: "srv_notify_restore_start",
    86: "srv_req_restore_status",
    87: "srv_notify_user_message",
    88: "srv_req_folder_list",
    89: "cl_resp_restore_status",
    90: "cl_resp_folder_list",
    91: "srv_req_restore_file",
    92: "srv_notify_restore_resume",
    93: "srv_req_query_restore",
    94: "srv_notify_restore_end",
    95: "cl_resp_query_restore",
    97: "srv_notify_store_status",
    101: "srv_delete_item",
    102: "srv_create_folder",
    103: "srv_rename_item",
    104: "srv_copy_item",
    105: "srv_move_item",
    106: "cl_notify_printer_list",
    107: "srv_req_printer_list",
    108: "cl_resp_printer_list",
    109: "cl_notify_print_file_status",
    110: "srv_req_cancel_print_file",
    111: "cl_login4",
    112: "srv_cancel_file_req",
    113: "cl_thumb2",
    114: "srv_notify_configuration",
    115: "srv_request_systemfile",
    116: "cl_notify_systemfile",
    117: "cl_req_quota",
    118: "srv_resp_quota",
    119: "cl_req_folder_storage",
    120: "srv_resp_folder_storage",
    121: "srv_req_restore_folder",
    122: "srv_notify_upgrade_message",
    123: "srv_notify_upgrade_action",
    124: "srv_notify_service",
    125: "cl_req_service",
    126: "srv_resp_service",
    127: "cl_file_push",
    128: "cl_file_push_error",
    129: "cl_post_file_chunk_end",
    130: "cl_req_immediate_backup",
    131: "srv_notify_push_list",
    132: "srv_notify_delta_conf",
    133: "srv_notify_debug",
    134: "srv_notify_excludedfiles",
    135: "srv_req_md5",
    136: "cl_md5",
    137: "srv_notify_shareinfo_filter",
    138: "srv_login_token",
    139: "cl_login5",
    140: "cl_req_auth_upgrade",
    141: "srv_auth_upgrade",
    142: "cl_req_login_token",
    143: "srv_notify_backup_configuration",
    144: "srv_req_any_file",
    145: "cl_resp_any_file",
    146: "srv_sync_push_file",
    147: "srv_sync_delete_file",
    148: "srv_sync_delete_folder",
    149: "srv_sync_create_folder",
    150: "srv_sync_rename_file",
    151: "srv_sync_rename_folder",
    152: "srv_notify_configuration2",
    153: "srv_sync_create_project",
    154: "srv_sync_delete_project",
    155: "srv_sync_req_init",
    156: "srv_sync_req_file",
    158: "cl_sync_push_file",
    159: "cl_sync_delete_file",
    160: "cl_sync_delete_folder",
    161: "cl_sync_create_folder",
    162: "cl_sync_rename_file",
    163: "cl_sync_rename_folder",
    164: "cl_sync_create_project",
    165: "cl_sync_delete_project",
    166: "cl_sync_resp_init",
    167: "cl_sync_get_partialinfo",
    168: "srv_sync_get_partialinfo",
    169: "srv_sync_notify_new_project",
    171: "cl_sync_req_projects",
    173: "cl_sync_subscribe",
    174: "srv_sync_notify_updates",
    175: "srv_sync_notify_updates_complete",
    176: "cl_sync_req_updateinfo",
    177: "cl_sync_req_reset",
    183: "cl_sync_req_file",
    184: "cl_sync_req_quota",
    185: "cl_sync_lock_file",
    186: "cl_sync_unlock_file",
    187: "srv_sync_lock_file",
    188: "srv_sync_unlock_file",
    189: "cl_sync_req_file_info",
    190: "srv_sync_req_syncfilelist",
    191: "cl_sync_req_database_status",
    192: "srv_sync_initiate_database_status",
    196: "cl_sync_req_setsyncstate",
    197: "cl_sync_req_convert",
    198: "cl_sync_push_file_check",
    199: "srv_close_connection",
    200: "cl_sync_req_projectfilestats",
    201: "srv_sync_notify_singleupdate",
    202: "cl_browse_folder",
    207: "cl_get_team_list",
    208: "cl_get_project_file",
    209: "srv_sync_update_permissions",
    210: "cl_req_lists",
    211: "srv_listdata",
    212: "cl_cancel_request",
    213: "cl_browse_command",
    214: "cl_browse_putfile",
    215: "cl_sync_req_folder",
    216: "srv_continue",
    217: "srv_execute_command",
    218: "srv_notify_datalist_changed",
    219: "cl_sync_set_subscribe_list",
    220: "cl_sync_get_subscribe_list",
    221: "cl_sync_resp_syncfilelist",
    222: "cl_req_direct_file_access",
    223: "cl_sync_set_project_suspend",
    224: "srv_notify_app_list",
    225: "srv_notify_fsa_list",
    226: "cl_notify_fsa_connection",
    227: "cl_notify_errors",
    228: "srv_notify_progress",
    230: "cl_sync_map_local_name",
    231: "cl_get_cert_signature",
    232: "cl_set_cert_signature",
    235: "srv_cancel_syncfile",
    236: "cl_sync_verify_file_key",
    237: "cl_notify_progress",
    238: "srv_sync_batch_operation",
    239: "cl_batch_reply",
    240: "srv_req_fsa_status",
    241: "cl_verify_cert_signature",
    244: "srv_notify_backup_exclusions",
    250: "cl_set_value",
    251: "srv_notify_backup_delaying_rules",
}


def name_of(msg_type):
    """The logged name of a type, "<unknown>" when it has none."""
    return NAMES.get(msg_type, "<unknown>")
