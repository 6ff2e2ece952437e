/*
 * Keeps number, identifier and logged name of each message type in one row of a macro list, so
 * that they cannot drift apart. The list is expanded twice: below into 16-bit constants, and in
 * the source file into the rows of ProtocolMessageNames. MessageTypeName searches those rows by
 * number, because the numbers have gaps (41 to 43, for instance) and a row's position is therefore
 * not its type: type 44 stands in the row at index 41. kHighestMessageType is written by hand and
 * does not follow the list, so a row numbered above 251 needs it raised as well.
 */
#pragma once
// The message types of the service protocol: the fixed numbers shared with the service, and the
// names under which they are logged. Names beginning "srv_" are sent by the service, "cl_" by
// the agent; a few older names carry neither prefix.
#include <cstdint>

#include "common/base/Logger.h"

namespace velko {

// X(code, identifier, logged name)
#define VELKO_MESSAGE_TYPES(X) \
    X(0, msg_invalid, "<msg_invalid>") \
    X(1, cl_login, "cl_login") \
    X(2, cl_share_info, "cl_share_info") \
    X(3, cl_file, "cl_file") \
    X(4, cl_error, "cl_error") \
    X(5, srv_ok, "srv_ok") \
    X(6, srv_req_file, "srv_req_file") \
    X(7, srv_error, "srv_error") \
    X(8, ping_request, "ping_request") \
    X(9, ping_response, "ping_response") \
    X(10, cl_thumb, "cl_thumb") \
    X(11, req_image, "req_image") \
    X(12, resp_image, "resp_image") \
    X(13, srv_req_google_search, "srv_req_google_search") \
    X(14, cl_resp_google_search, "cl_resp_google_search") \
    X(15, srv_req_file_info, "srv_req_file_info") \
    X(16, cl_file_info, "cl_file_info") \
    X(17, srv_req_google_url, "srv_req_google_url") \
    X(18, cl_resp_google_url, "cl_resp_google_url") \
    X(19, srv_req_file_formatted, "srv_req_file_formatted") \
    X(20, cl_resp_file_formatted, "cl_resp_file_formatted") \
    X(21, srv_req_outlook, "srv_req_outlook") \
    X(22, cl_resp_outlook, "cl_resp_outlook") \
    X(23, cl_req_upgrade_file, "cl_req_upgrade_file") \
    X(24, srv_resp_upgrade_file, "srv_resp_upgrade_file") \
    X(25, srv_req_attachment, "srv_req_attachment") \
    X(26, cl_resp_attachment, "cl_resp_attachment") \
    X(27, srv_req_attachment_image, "srv_req_attachment_image") \
    X(28, cl_resp_attachment_image, "cl_resp_attachment_image") \
    X(29, srv_req_attachment_formatted, "srv_req_attachment_formatted") \
    X(30, cl_resp_attachment_formatted, "cl_resp_attachment_formatted") \
    X(31, srv_req_shareinfo, "srv_req_shareinfo") \
    X(32, cl_ok, "cl_ok") \
    X(33, cl_login2, "cl_login2") \
    X(34, srv_req_invalidate_thumbs, "srv_req_invalidate_thumbs") \
    X(35, srv_req_x1_search, "srv_req_x1_search") \
    X(36, cl_resp_x1_search, "cl_resp_x1_search") \
    X(37, cl_notify_x1_config, "cl_notify_x1_config") \
    X(38, srv_req_x1_item, "srv_req_x1_item") \
    X(39, cl_resp_x1_item, "cl_resp_x1_item") \
    X(40, cl_notify_configuration, "cl_notify_configuration") \
    X(44, srv_req_skype_info, "srv_req_skype_info") \
    X(45, cl_resp_skype_info, "cl_resp_skype_info") \
    X(46, srv_exe_skype_cmd, "srv_exe_skype_cmd") \
    X(47, cl_notify_skype_status, "cl_notify_skype_status") \
    X(48, srv_notify_account_settings, "srv_notify_account_settings") \
    X(49, cl_login3, "cl_login3") \
    X(50, srv_notify_login_delay, "srv_notify_login_delay") \
    X(51, srv_req_spotlight_search, "srv_req_spotlight_search") \
    X(52, cl_resp_spotlight_search, "cl_resp_spotlight_search") \
    X(53, srv_req_file_info2, "srv_req_file_info2") \
    X(54, cl_resp_organizer_info, "cl_resp_organizer_info") \
    X(55, srv_req_organizer_info, "srv_req_organizer_info") \
    X(56, cl_organizer_mail, "cl_organizer_mail") \
    X(57, cl_organizer_appointments, "cl_organizer_appointments") \
    X(58, srv_req_invalidate_thumbs2, "srv_req_invalidate_thumbs2") \
    X(59, cl_resp_attachment_formatted2, "cl_resp_attachment_formatted2") \
    X(60, cl_post_file_chunk, "cl_post_file_chunk") \
    X(61, cl_organizer_contacts, "cl_organizer_contacts") \
    X(62, srv_req_organizer_mail, "srv_req_organizer_mail") \
    X(63, srv_req_organizer_appointments, "srv_req_organizer_appointments") \
    X(64, srv_req_organizer_contacts, "srv_req_organizer_contacts") \
    X(65, srv_req_file2, "srv_req_file2") \
    X(66, srv_req_file_formatted2, "srv_req_file_formatted2") \
    X(67, srv_req_image2, "srv_req_image2") \
    X(68, srv_notify_comm_config, "srv_notify_comm_config") \
    X(71, srv_post_file_chunk, "srv_post_file_chunk") \
    X(72, srv_transfer_file, "srv_transfer_file") \
    X(73, srv_print_file, "srv_print_file") \
    X(74, srv_req_organizer, "srv_req_organizer") \
    X(75, cl_resp_organizer, "cl_resp_organizer") \
    X(76, srv_req_organizer_attachment, "srv_req_organizer_attachment") \
    X(77, cl_resp_organizer_attachment, "cl_resp_organizer_attachment") \
    X(78, srv_req_organizer_attachment_image, "srv_req_organizer_attachment_image") \
    X(79, cl_resp_organizer_attachment_image, "cl_resp_organizer_attachment_image") \
    X(80, srv_req_organizer_attachment_formatted, "srv_req_organizer_attachment_formatted") \
    X(81, cl_resp_organizer_attachment_formatted, "cl_resp_organizer_attachment_formatted") \
    X(82, cl_organizer_attachment, "cl_organizer_attachment") \
    X(83, cl_organizer_push_attachment_thumbnail, "cl_organizer_push_attachment_thumbnail") \
    X(84, cl_file_info2, "cl_file_info2") \
    X(85, srv_notify_restore_start, "srv_notify_restore_start") \
    X(86, srv_req_restore_status, "srv_req_restore_status") \
    X(87, srv_notify_user_message, "srv_notify_user_message") \
    X(88, srv_req_folder_list, "srv_req_folder_list") \
    X(89, cl_resp_restore_status, "cl_resp_restore_status") \
    X(90, cl_resp_folder_list, "cl_resp_folder_list") \
    X(91, srv_req_restore_file, "srv_req_restore_file") \
    X(92, srv_notify_restore_resume, "srv_notify_restore_resume") \
    X(93, srv_req_query_restore, "srv_req_query_restore") \
    X(94, srv_notify_restore_end, "srv_notify_restore_end") \
    X(95, cl_resp_query_restore, "cl_resp_query_restore") \
    X(97, srv_notify_store_status, "srv_notify_store_status") \
    X(101, srv_delete_item, "srv_delete_item") \
    X(102, srv_create_folder, "srv_create_folder") \
    X(103, srv_rename_item, "srv_rename_item") \
    X(104, srv_copy_item, "srv_copy_item") \
    X(105, srv_move_item, "srv_move_item") \
    X(106, cl_notify_printer_list, "cl_notify_printer_list") \
    X(107, srv_req_printer_list, "srv_req_printer_list") \
    X(108, cl_resp_printer_list, "cl_resp_printer_list") \
    X(109, cl_notify_print_file_status, "cl_notify_print_file_status") \
    X(110, srv_req_cancel_print_file, "srv_req_cancel_print_file") \
    X(111, cl_login4, "cl_login4") \
    X(112, srv_cancel_file_req, "srv_cancel_file_req") \
    X(113, cl_thumb2, "cl_thumb2") \
    X(114, srv_notify_configuration, "srv_notify_configuration") \
    X(115, srv_request_systemfile, "srv_request_systemfile") \
    X(116, cl_notify_systemfile, "cl_notify_systemfile") \
    X(117, cl_req_quota, "cl_req_quota") \
    X(118, srv_resp_quota, "srv_resp_quota") \
    X(119, cl_req_folder_storage, "cl_req_folder_storage") \
    X(120, srv_resp_folder_storage, "srv_resp_folder_storage") \
    X(121, srv_req_restore_folder, "srv_req_restore_folder") \
    X(122, srv_notify_upgrade_message, "srv_notify_upgrade_message") \
    X(123, srv_notify_upgrade_action, "srv_notify_upgrade_action") \
    X(124, srv_notify_service, "srv_notify_service") \
    X(125, cl_req_service, "cl_req_service") \
    X(126, srv_resp_service, "srv_resp_service") \
    X(127, cl_file_push, "cl_file_push") \
    X(128, cl_file_push_error, "cl_file_push_error") \
    X(129, cl_post_file_chunk_end, "cl_post_file_chunk_end") \
    X(130, cl_req_immediate_backup, "cl_req_immediate_backup") \
    X(131, srv_notify_push_list, "srv_notify_push_list") \
    X(132, srv_notify_delta_conf, "srv_notify_delta_conf") \
    X(133, srv_notify_debug, "srv_notify_debug") \
    X(134, srv_notify_excludedfiles, "srv_notify_excludedfiles") \
    X(135, srv_req_md5, "srv_req_md5") \
    X(136, cl_md5, "cl_md5") \
    X(137, srv_notify_shareinfo_filter, "srv_notify_shareinfo_filter") \
    X(138, srv_login_token, "srv_login_token") \
    X(139, cl_login5, "cl_login5") \
    X(140, cl_req_auth_upgrade, "cl_req_auth_upgrade") \
    X(141, srv_auth_upgrade, "srv_auth_upgrade") \
    X(142, cl_req_login_token, "cl_req_login_token") \
    X(143, srv_notify_backup_configuration, "srv_notify_backup_configuration") \
    X(144, srv_req_any_file, "srv_req_any_file") \
    X(145, cl_resp_any_file, "cl_resp_any_file") \
    X(146, srv_sync_push_file, "srv_sync_push_file") \
    X(147, srv_sync_delete_file, "srv_sync_delete_file") \
    X(148, srv_sync_delete_folder, "srv_sync_delete_folder") \
    X(149, srv_sync_create_folder, "srv_sync_create_folder") \
    X(150, srv_sync_rename_file, "srv_sync_rename_file") \
    X(151, srv_sync_rename_folder, "srv_sync_rename_folder") \
    X(152, srv_notify_configuration2, "srv_notify_configuration2") \
    X(153, srv_sync_create_project, "srv_sync_create_project") \
    X(154, srv_sync_delete_project, "srv_sync_delete_project") \
    X(155, srv_sync_req_init, "srv_sync_req_init") \
    X(156, srv_sync_req_file, "srv_sync_req_file") \
    X(158, cl_sync_push_file, "cl_sync_push_file") \
    X(159, cl_sync_delete_file, "cl_sync_delete_file") \
    X(160, cl_sync_delete_folder, "cl_sync_delete_folder") \
    X(161, cl_sync_create_folder, "cl_sync_create_folder") \
    X(162, cl_sync_rename_file, "cl_sync_rename_file") \
    X(163, cl_sync_rename_folder, "cl_sync_rename_folder") \
    X(164, cl_sync_create_project, "cl_sync_create_project") \
    X(165, cl_sync_delete_project, "cl_sync_delete_project") \
    X(166, cl_sync_resp_init, "cl_sync_resp_init") \
    X(167, cl_sync_get_partialinfo, "cl_sync_get_partialinfo") \
    X(168, srv_sync_get_partialinfo, "srv_sync_get_partialinfo") \
    X(169, srv_sync_notify_new_project, "srv_sync_notify_new_project") \
    X(171, cl_sync_req_projects, "cl_sync_req_projects") \
    X(173, cl_sync_subscribe, "cl_sync_subscribe") \
    X(174, srv_sync_notify_updates, "srv_sync_notify_updates") \
    X(175, srv_sync_notify_updates_complete, "srv_sync_notify_updates_complete") \
    X(176, cl_sync_req_updateinfo, "cl_sync_req_updateinfo") \
    X(177, cl_sync_req_reset, "cl_sync_req_reset") \
    X(183, cl_sync_req_file, "cl_sync_req_file") \
    X(184, cl_sync_req_quota, "cl_sync_req_quota") \
    X(185, cl_sync_lock_file, "cl_sync_lock_file") \
    X(186, cl_sync_unlock_file, "cl_sync_unlock_file") \
    X(187, srv_sync_lock_file, "srv_sync_lock_file") \
    X(188, srv_sync_unlock_file, "srv_sync_unlock_file") \
    X(189, cl_sync_req_file_info, "cl_sync_req_file_info") \
    X(190, srv_sync_req_syncfilelist, "srv_sync_req_syncfilelist") \
    X(191, cl_sync_req_database_status, "cl_sync_req_database_status") \
    X(192, srv_sync_initiate_database_status, "srv_sync_initiate_database_status") \
    X(196, cl_sync_req_setsyncstate, "cl_sync_req_setsyncstate") \
    X(197, cl_sync_req_convert, "cl_sync_req_convert") \
    X(198, cl_sync_push_file_check, "cl_sync_push_file_check") \
    X(199, srv_close_connection, "srv_close_connection") \
    X(200, cl_sync_req_projectfilestats, "cl_sync_req_projectfilestats") \
    X(201, srv_sync_notify_singleupdate, "srv_sync_notify_singleupdate") \
    X(202, cl_browse_folder, "cl_browse_folder") \
    X(207, cl_get_team_list, "cl_get_team_list") \
    X(208, cl_get_project_file, "cl_get_project_file") \
    X(209, srv_sync_update_permissions, "srv_sync_update_permissions") \
    X(210, cl_req_lists, "cl_req_lists") \
    X(211, srv_listdata, "srv_listdata") \
    X(212, cl_cancel_request, "cl_cancel_request") \
    X(213, cl_browse_command, "cl_browse_command") \
    X(214, cl_browse_putfile, "cl_browse_putfile") \
    X(215, cl_sync_req_folder, "cl_sync_req_folder") \
    X(216, srv_continue, "srv_continue") \
    X(217, srv_execute_command, "srv_execute_command") \
    X(218, srv_notify_datalist_changed, "srv_notify_datalist_changed") \
    X(219, cl_sync_set_subscribe_list, "cl_sync_set_subscribe_list") \
    X(220, cl_sync_get_subscribe_list, "cl_sync_get_subscribe_list") \
    X(221, cl_sync_resp_syncfilelist, "cl_sync_resp_syncfilelist") \
    X(222, cl_req_direct_file_access, "cl_req_direct_file_access") \
    X(223, cl_sync_set_project_suspend, "cl_sync_set_project_suspend") \
    X(224, srv_notify_app_list, "srv_notify_app_list") \
    X(225, srv_notify_fsa_list, "srv_notify_fsa_list") \
    X(226, cl_notify_fsa_connection, "cl_notify_fsa_connection") \
    X(227, cl_notify_errors, "cl_notify_errors") \
    X(228, srv_notify_progress, "srv_notify_progress") \
    X(230, cl_sync_map_local_name, "cl_sync_map_local_name") \
    X(231, cl_get_cert_signature, "cl_get_cert_signature") \
    X(232, cl_set_cert_signature, "cl_set_cert_signature") \
    X(235, srv_cancel_syncfile, "srv_cancel_syncfile") \
    X(236, cl_sync_verify_file_key, "cl_sync_verify_file_key") \
    X(237, cl_notify_progress, "cl_notify_progress") \
    X(238, srv_sync_batch_operation, "srv_sync_batch_operation") \
    X(239, cl_batch_reply, "cl_batch_reply") \
    X(240, srv_req_fsa_status, "srv_req_fsa_status") \
    X(241, cl_verify_cert_signature, "cl_verify_cert_signature") \
    X(244, srv_notify_backup_exclusions, "srv_notify_backup_exclusions") \
    X(250, cl_set_value, "cl_set_value") \
    X(251, srv_notify_backup_delaying_rules, "srv_notify_backup_delaying_rules")

// Type numbers by name: msgtype::cl_ok, msgtype::srv_login_token, ...
namespace msgtype {
// Turns a row into a constant and ignores its logged name: X(138, srv_login_token,
// "srv_login_token") becomes a uint16_t srv_login_token equal to 138. The semicolon belongs to the
// macro because the list puts nothing between its rows. Being inline, the constants can be defined
// in a header that several sources include, and being constexpr they can serve as case labels. A
// number has to stay within 65535, the range of uint16_t, which is also the width of the type
// field in the frame header.
#define VELKO_MESSAGE_TYPE_CONSTANT(code, ident, name) inline constexpr uint16_t ident = code;
// Two rows with the same identifier fail to compile here, as the constant would be defined twice,
// but two rows with the same number pass unnoticed, so a new type needs a number that no row holds
// yet. A row added at the end of the list also needs a backslash after the row before it, or the
// macro stops there. The test NamesOfTheTable pins the table at 218 rows and expects the free
// numbers, such as 229, to give "<unknown>", so it changes together with the list.
VELKO_MESSAGE_TYPES(VELKO_MESSAGE_TYPE_CONSTANT)
#undef VELKO_MESSAGE_TYPE_CONSTANT
}  // namespace msgtype

// Types 0 to this value have a dispatch slot; anything above is unknown to the agent.
inline constexpr uint16_t kHighestMessageType = 251;

// Every named type, ended by a row whose name is null (for GetKeywordName).
extern const SKeyword ProtocolMessageNames[];

// The logged name of a type, "<unknown>" when it has none.
inline const char* MessageTypeName(unsigned type) { return GetKeywordName(ProtocolMessageNames, type); }

}  // namespace velko
