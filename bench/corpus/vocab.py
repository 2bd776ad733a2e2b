"""Word lists for the generated corpus: common words of English, German, Chinese and Japanese.

Words are listed roughly from frequent to rare; the generator favours the front of each list,
so that the texts have the skewed word frequencies of real mail.
"""

EN = """
the to and of a in is for that you it on with this be are we as have will at not or
can from by our if your all please an was but has more about they one new would do so
there which should also time may could need any their been next week meeting team project
report update today tomorrow thanks regards attached file document review question issue
customer order invoice payment price offer contract delivery schedule plan budget sales
market product service support account change request approval draft version final call
monday tuesday wednesday thursday friday morning afternoon office travel client partner
server database release test build deploy error problem solution feedback comments notes
agenda minutes summary quarter results numbers forecast target growth revenue cost margin
hiring interview candidate training policy security access password network backup storage
please let know find see below above following send sent received reply confirm check
discuss share prepare complete finish start continue provide include require consider
important urgent quick short long early late soon later already still just only really
good great happy sorry sure fine best kind warm dear hello hi team colleagues everyone
company board director manager engineer designer analyst assistant department group office
london berlin tokyo shanghai paris madrid vienna zurich boston chicago seattle toronto
quarterly annual monthly weekly daily internal external public private shared confidential
""".split()

DE = """
der die und in den von zu das mit sich des auf für ist im dem nicht ein eine als auch es
an werden aus er hat dass sie nach wird bei einer um am sind noch wie einem über einen so
zum war haben nur oder aber vor zur bis mehr durch man sein wurde sei Sie wir Ihnen Ihre
bitte danke vielen Dank Grüße freundlichen Gruß Termin Besprechung Woche morgen heute
Projekt Bericht Angebot Rechnung Zahlung Vertrag Lieferung Auftrag Bestellung Kunde Kunden
Änderung Anfrage Freigabe Entwurf Version Unterlagen Anhang Datei Dokument Frage Problem
Lösung Rückmeldung Anmerkungen Protokoll Zusammenfassung Quartal Ergebnisse Zahlen Umsatz
Kosten Planung Budget Vertrieb Mitarbeiter Abteilung Geschäftsführung Leitung Schulung
Sicherheit Zugang Passwort Netzwerk Sicherung Speicher Server Datenbank Fehler Prüfung
Montag Dienstag Mittwoch Donnerstag Freitag Vormittag Nachmittag Büro Reise Partner
wichtig dringend kurz lang früh spät bald später bereits schon gerne natürlich leider
gut schön größer kleiner über für Größe Straße Grüßen Äpfel Öffnungszeiten Überblick
München Köln Düsseldorf Zürich Wien Hamburg Frankfurt Stuttgart Leipzig Dresden Bremen
senden schicken erhalten bestätigen prüfen besprechen vorbereiten abschließen beginnen
""".split()

ZH = """
我们 你们 他们 这个 那个 什么 没有 可以 已经 因为 所以 但是 如果 需要 进行 工作 问题 时间
公司 项目 会议 报告 客户 合同 价格 订单 发票 付款 交货 计划 预算 销售 市场 产品 服务 支持
账户 变更 请求 审批 草案 版本 最终 电话 周一 周二 周三 周四 周五 上午 下午 办公室 出差
合作 伙伴 服务器 数据库 发布 测试 部署 错误 解决 方案 反馈 意见 议程 纪要 总结 季度 结果
数字 预测 目标 增长 收入 成本 利润 招聘 面试 培训 政策 安全 访问 密码 网络 备份 存储 请
确认 检查 讨论 分享 准备 完成 开始 继续 提供 包括 重要 紧急 谢谢 您好 各位 同事 部门 经理
北京 上海 深圳 广州 杭州 成都 南京 武汉 附件 文件 文档 通知 安排 明天 今天 下周 本周
的 了 是 在 和 有 也 就 不 都 要 会 对 把 被 让 给 从 到 与 及 等
""".split()

JA = """
です ます こと これ それ あれ ため よう もの ところ について として による において
お願い いたします ありがとう ございます よろしく 申し上げます 確認 ご確認 ご連絡 ご報告
会議 打ち合わせ 資料 報告書 見積書 請求書 契約書 納品 発注 注文 価格 予算 計画 売上
顧客 お客様 取引先 担当 部長 課長 社長 部署 営業 開発 品質 管理 総務 人事 経理 情報
サーバー データベース リリース テスト エラー 問題 対応 解決 変更 依頼 承認 提出 修正
月曜日 火曜日 水曜日 木曜日 金曜日 午前 午後 来週 今週 明日 本日 先日 東京 大阪 名古屋
福岡 札幌 横浜 京都 神戸 仙台 出張 会社 事務所 スケジュール プロジェクト メール 添付
ファイル 送付 受領 検討 準備 完了 開始 継続 提供 重要 至急 の に は を が で と も
から まで より へ や など ご 拝啓 敬具 お疲れ様です 失礼 いたしました 何卒
""".split()

FIRST_NAMES = {
    "en": "James Mary Robert Patricia John Jennifer Michael Linda David Elizabeth William "
          "Susan Richard Jessica Joseph Sarah Thomas Karen Charles Nancy Daniel Lisa Emily "
          "Oliver Grace Henry Chloe Samuel Olivia Lucas".split(),
    "de": "Lukas Anna Jonas Lena Leon Marie Finn Sophie Paul Hannah Felix Emma Maximilian "
          "Laura Tobias Julia Jürgen Sabine Günter Ursula Jörg Käthe Stefan Petra".split(),
    "zh": "伟 芳 娜 敏 静 丽 强 磊 军 洋 勇 艳 杰 娟 涛 明 超 秀英 霞 平".split(),
    "ja": "太郎 花子 健 陽子 翔 美咲 大輔 愛 拓也 恵 直樹 由美 誠 真理 浩 裕子".split(),
}

LAST_NAMES = {
    "en": "Smith Johnson Williams Brown Jones Miller Davis Wilson Taylor Clark Lewis Walker "
          "Hall Young King Wright Green Baker Adams Nelson".split(),
    "de": "Müller Schmidt Schneider Fischer Weber Meyer Wagner Becker Schulz Hoffmann Schäfer "
          "Koch Bauer Richter Klein Wolf Schröder Neumann Zimmermann Krüger".split(),
    "zh": "王 李 张 刘 陈 杨 黄 赵 吴 周 徐 孙 马 朱 胡 郭".split(),
    "ja": "佐藤 鈴木 高橋 田中 伊藤 渡辺 山本 中村 小林 加藤 吉田 山田 佐々木 山口".split(),
}

# ASCII transliterations for the local parts of addresses.
LATIN = {
    "zh": "wei fang na min jing li qiang lei jun yang yong yan jie juan tao ming chao xiu xia "
          "ping wang zhang liu chen huang zhao wu zhou xu sun ma zhu hu guo".split(),
    "ja": "taro hanako ken yoko sho misaki daisuke ai takuya megumi naoki yumi makoto mari "
          "hiroshi yuko sato suzuki takahashi tanaka ito watanabe yamamoto nakamura kobayashi "
          "kato yoshida yamada sasaki yamaguchi".split(),
}
